# command patterns and parameter descriptors of the NV3318 command set, in command-index order
#
# Generated once from the SCPI command list; the unit-suffix table and the quantity
# kinds follow. A descriptor is (optional, type, type data); a command takes at most four.

QUANTITY_KINDS = {'none': 0, 'decibel': 1, 'frequency': 2, 'proton frequency': 3, 'ppm': 4, 'time': 5, 'flux density': 6, 'voltage': 7}

TYPE_NUMBER, TYPE_BOOLEAN, TYPE_KEYWORD, TYPE_STRING, TYPE_TEXT, TYPE_CHANNELS, TYPE_BLOCK = 1, 2, 3, 4, 5, 8, 9


def NUMERIC(default_kind, further_kinds, power):
    """Number with optional unit suffix: default kind, further accepted kinds, default power."""
    return (TYPE_NUMBER, (default_kind, further_kinds, power))


def BOOLEAN(flags):
    """Boolean; flags bit 0: a default exists, bit 1: the default value."""
    return (TYPE_BOOLEAN, flags)


def KEYWORDS(keyword_list, default_index, fallback):
    """Character data from a "|"-separated keyword list, with an optional fallback descriptor."""
    return (TYPE_KEYWORD, (keyword_list, default_index, fallback))


def CHANNELS(flags, min_count, max_count, min_value, max_value):
    """Channel list "(@...)"; flags bit 0 fractions, bit 1 negatives, bit 2 range check."""
    return (TYPE_CHANNELS, (flags, min_count, max_count, min_value, max_value))


STRING = (TYPE_STRING, None)
TEXT = (TYPE_TEXT, None)
BLOCK = (TYPE_BLOCK, None)


def REQUIRED(d):
    return (False,) + d


def OPTIONAL(d):
    return (True,) + d


# (pattern, descriptors) by command index
COMMANDS = [
    ('*CLS', []),  # 0
    ('*ESE', [REQUIRED(NUMERIC(0, None, 0))]),  # 1
    ('*ESE?', []),  # 2
    ('*ESR?', []),  # 3
    ('*IDN?', []),  # 4
    ('*OPC', []),  # 5
    ('*OPC?', []),  # 6
    ('*RST', []),  # 7
    ('*SRE', [REQUIRED(NUMERIC(0, None, 0))]),  # 8
    ('*SRE?', []),  # 9
    ('*STB?', []),  # 10
    ('*TRG', []),  # 11
    ('*TST?', []),  # 12
    ('*WAI', []),  # 13
    ('SYSTem:ERRor[:NEXT]?', []),  # 14
    ('SYSTem:VERSion?', []),  # 15
    ('SYSTem:HELP:HEADers?', []),  # 16
    ('SYSTem:HELP:SYNTax?', [REQUIRED(TEXT)]),  # 17
    ('STATus:OPERation[:EVENt]?', []),  # 18
    ('STATus:OPERation:CONDition?', []),  # 19
    ('STATus:OPERation:ENABle?', []),  # 20
    ('STATus:OPERation:ENABle', [REQUIRED(NUMERIC(0, None, 0))]),  # 21
    ('STATus:QUEStionable[:EVENt]?', []),  # 22
    ('STATus:QUEStionable:CONDition?', []),  # 23
    ('STATus:QUEStionable:ENABle?', []),  # 24
    ('STATus:QUEStionable:ENABle', [REQUIRED(NUMERIC(0, None, 0))]),  # 25
    ('STATus:PRESet', []),  # 26
    ('ABORt', []),  # 27
    ('[CALCulate:]AVERage#:COUNt?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 28
    ('[CALCulate:]AVERage#:COUNt', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 29
    ('[CALCulate:]AVERage#[:STATe]?', [OPTIONAL(KEYWORDS('DEFault', 255, None))]),  # 30
    ('[CALCulate:]AVERage#[:STATe]', [REQUIRED(KEYWORDS('DEFault', 255, BOOLEAN(0)))]),  # 31
    ('[CALCulate:]AVERage#:TCONtrol?', []),  # 32
    ('[CALCulate:]AVERage#:TCONtrol', [REQUIRED(KEYWORDS('EXPonential|MOVing|REPeat', 255, None))]),  # 33
    ('CONFigure?', []),  # 34
    ('CONFigure[:MEASure]:MODE?', []),  # 35
    ('CONFigure[:MEASure]:MODE', [REQUIRED(KEYWORDS('AUTO|MANual', 255, None))]),  # 36
    ('CONFigure[:MEASure]:REJect?', [OPTIONAL(KEYWORDS('DEFault', 255, None))]),  # 37
    ('CONFigure[:MEASure]:REJect', [REQUIRED(KEYWORDS('DEFault', 255, BOOLEAN(0)))]),  # 38
    ('CONFigure[:MEASure]:LEVel?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 39
    ('CONFigure[:MEASure]:LEVel', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(7, None, 0)))]),  # 40
    ('CONFigure[:MEASure]:BANDwidth?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 41
    ('CONFigure[:MEASure]:BANDwidth', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(2, None, 0)))]),  # 42
    ('CONFigure[:MEASure]:POINts?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 43
    ('CONFigure[:MEASure]:POINts', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 44
    ('CONFigure[:MEASure]:HYSTeresis?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 45
    ('CONFigure[:MEASure]:HYSTeresis', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 46
    ('CONFigure:PROBe:MODE?', []),  # 47
    ('CONFigure:PROBe:MODE', [REQUIRED(KEYWORDS('AUTO|MANual', 255, None))]),  # 48
    ('CONFigure:PROBe:MATChing?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 49
    ('CONFigure:PROBe:MATChing', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(7, None, 0)))]),  # 50
    ('CONFigure:PROBe:TUNing?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 51
    ('CONFigure:PROBe:TUNing', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(7, None, 0)))]),  # 52
    ('CONFigure:SEARch:LEVel?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 53
    ('CONFigure:SEARch:LEVel', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(7, None, 0)))]),  # 54
    ('CONFigure:SEARch:FSTEp?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 55
    ('CONFigure:SEARch:FSTEp', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(2, None, 0)))]),  # 56
    ('CONFigure:SEARch:MODE?', []),  # 57
    ('CONFigure:SEARch:MODE', [REQUIRED(KEYWORDS('AUTO|CUSTom|MANual', 255, None))]),  # 58
    ('CONFigure:SEARch:HALLenable?', []),  # 59
    ('CONFigure:SEARch:HALLenable', [REQUIRED(KEYWORDS('DEFault', 255, BOOLEAN(0)))]),  # 60
    ('CONFigure:SEARch[:LIMit]:HIGH?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 61
    ('CONFigure:SEARch[:LIMit]:HIGH', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, (6, 4, 3, 2), 0)))]),  # 62
    ('CONFigure:SEARch[:LIMit]:LOW?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 63
    ('CONFigure:SEARch[:LIMit]:LOW', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, (6, 4, 3, 2), 0)))]),  # 64
    ('CONFigure:SEARch[:LIMit]:VALue?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 65
    ('CONFigure:SEARch[:LIMit]:VALue', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, (6, 4, 3, 2), 0)))]),  # 66
    ('CONFigure:TRACking[:LIMit]:HIGH?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 67
    ('CONFigure:TRACking[:LIMit]:HIGH', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(2, None, 0)))]),  # 68
    ('CONFigure:TRACking[:LIMit]:LOW?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 69
    ('CONFigure:TRACking[:LIMit]:LOW', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(2, None, 0)))]),  # 70
    ('CONFigure:TRACking:HYSTeresis?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 71
    ('CONFigure:TRACking:HYSTeresis', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 72
    ('DIAGnostic:UPGRade[:INITiate]', []),  # 73
    ('DIAGnostic:LOG[:DATA]?', []),  # 74
    ('FETCh[:SCALar][:FLUX]?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 75
    ('FETCh[:SCALar]:SIGMa?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 76
    ('FETCh[:SCALar]:UNIFormity?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 77
    ('FETCh[:SCALar]:CHANnel?', []),  # 78
    ('FETCh[:SCALar]:TIMestamp?', []),  # 79
    ('FETCh[:SCALar]:STATus?', []),  # 80
    ('FETCh[:SCALar]:VLMeasurements?', []),  # 81
    ('FETCh[:SCALar]:IFRequency?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 82
    ('FETCh[:SCALar]:RELaxation?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 83
    ('FETCh[:SCALar]:RFFRequency?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 84
    ('FETCh[:SCALar]:SPRogress?', []),  # 85
    ('FETCh:ARRay[:FLUX]?', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0))), OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 86
    ('FETCh:ARRay:SIGMa?', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0))), OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 87
    ('FETCh:ARRay:UNIFormity?', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0))), OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 88
    ('FETCh:ARRay:CHANnel?', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 89
    ('FETCh:ARRay:TIMestamp?', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 90
    ('FETCh:ARRay:STATus?', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 91
    ('FETCh:ARRay:VLMeasurements?', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 92
    ('FETCh:ARRay:NMRSignal?', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 93
    ('FETCh:ARRay:FFTBuffer?', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 94
    ('FETCh:ARRay:SPECtrum?', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 95
    ('FETCh:ARRay:FIT?', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 96
    ('FORMat[:DATA]?', []),  # 97
    ('FORMat[:DATA]', [REQUIRED(KEYWORDS('ASCii|INTeger', 255, None))]),  # 98
    ('INITiate[:IMMediate][:ALL]', []),  # 99
    ('INITiate[:IMMediate]:CONTinuous?', [OPTIONAL(KEYWORDS('DEFault', 255, None))]),  # 100
    ('INITiate[:IMMediate]:CONTinuous', [REQUIRED(KEYWORDS('DEFault', 255, BOOLEAN(0)))]),  # 101
    ('INPut:CLOCk[:SOURce]?', []),  # 102
    ('INPut:CLOCk[:SOURce]', [REQUIRED(KEYWORDS('INTernal|EXTernal', 255, None))]),  # 103
    ('MEASure[:SCALar][:FLUX]?', [OPTIONAL(NUMERIC(0, (6, 4, 3, 2), 0)), OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0))), OPTIONAL(CHANNELS(4, 1, 6, 1, 255))]),  # 104
    ('MEASure:ARRay[:FLUX]?', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0))), OPTIONAL(NUMERIC(0, (6, 4, 3, 2), 0)), OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0))), OPTIONAL(CHANNELS(4, 1, 6, 1, 255))]),  # 105
    ('MMEMory[:CATalog]?', []),  # 106
    ('MMEMory:DATA?', [REQUIRED(STRING)]),  # 107
    ('MMEMory:DATA', [REQUIRED(STRING), REQUIRED(BLOCK)]),  # 108
    ('MMEMory:DELete', [REQUIRED(STRING)]),  # 109
    ('MMEMory:LOAD[:STATe]', [REQUIRED(NUMERIC(0, None, 0)), REQUIRED(STRING)]),  # 110
    ('MMEMory:STORe[:STATe]', [REQUIRED(NUMERIC(0, None, 0)), REQUIRED(STRING), REQUIRED(KEYWORDS('ALL|COMMunication|MEASure|TRIGger|REFClk|UNITs', 255, None))]),  # 111
    ('OUTPut[:TRIGger][:STATe]?', [OPTIONAL(KEYWORDS('DEFault', 255, None))]),  # 112
    ('OUTPut[:TRIGger][:STATe]', [REQUIRED(KEYWORDS('DEFault', 255, BOOLEAN(0)))]),  # 113
    ('OUTPut[:TRIGger]:IMMediate', []),  # 114
    ('OUTPut[:TRIGger]:SHAPe?', [OPTIONAL(KEYWORDS('DEFault', 255, None))]),  # 115
    ('OUTPut[:TRIGger]:SHAPe', [REQUIRED(KEYWORDS('DC|PULSe|DEFault', 255, None))]),  # 116
    ('OUTPut[:TRIGger]:POLarity?', [OPTIONAL(KEYWORDS('DEFault', 255, None))]),  # 117
    ('OUTPut[:TRIGger]:POLarity', [REQUIRED(KEYWORDS('NORMal|INVerted', 255, None))]),  # 118
    ('OUTPut[:TRIGger]:WIDTh?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 119
    ('OUTPut[:TRIGger]:WIDTh', [REQUIRED(KEYWORDS('MINimum|MAXimum|INFinity|DEFault', 255, NUMERIC(5, None, 0)))]),  # 120
    ('OUTPut[:TRIGger]:DELay?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 121
    ('OUTPut[:TRIGger]:DELay', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(5, None, 0)))]),  # 122
    ('READ[:SCALar][:FLUX]?', [OPTIONAL(NUMERIC(0, (6, 4, 3, 2), 0)), OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0))), OPTIONAL(CHANNELS(4, 1, 6, 1, 255))]),  # 123
    ('READ:ARRay[:FLUX]?', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0))), OPTIONAL(NUMERIC(0, (6, 4, 3, 2), 0)), OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0))), OPTIONAL(CHANNELS(4, 1, 6, 1, 255))]),  # 124
    ('ROUTe:CLOSe', [REQUIRED(CHANNELS(4, 1, 6, 1, 255))]),  # 125
    ('ROUTe:CLOSe:STATe?', []),  # 126
    ('ROUTe:CLOSe:ACTive?', []),  # 127
    ('ROUTe:CLOSe:LLISt[:STATe]?', [OPTIONAL(KEYWORDS('DEFault', 255, None))]),  # 128
    ('ROUTe:CLOSe:LLISt[:STATe]', [REQUIRED(KEYWORDS('DEFault', 255, BOOLEAN(0)))]),  # 129
    ('ROUTe:ESCan?', []),  # 130
    ('ROUTe:LOWLevel?', [REQUIRED(BLOCK)]),  # 131
    ('ROUTe:MMEMory:DATA?', [REQUIRED(CHANNELS(4, 1, 6, 1, 255))]),  # 132
    ('ROUTe:MMEMory:DATA', [REQUIRED(CHANNELS(4, 1, 6, 1, 255)), REQUIRED(BLOCK)]),  # 133
    ('ROUTe:MMEMory:NORMalization?', [REQUIRED(CHANNELS(4, 1, 6, 1, 255))]),  # 134
    ('ROUTe:MMEMory:NORMalization', [REQUIRED(CHANNELS(4, 1, 6, 1, 255)), REQUIRED(BLOCK)]),  # 135
    ('ROUTe:PROBe:MODel?', [REQUIRED(CHANNELS(4, 1, 6, 1, 255))]),  # 136
    ('ROUTe:PROBe:SERialno?', [REQUIRED(CHANNELS(4, 1, 6, 1, 255))]),  # 137
    ('ROUTe:PROBe:DESignation?', [REQUIRED(CHANNELS(4, 1, 6, 1, 255))]),  # 138
    ('ROUTe:PROBe:MINimum?', [REQUIRED(CHANNELS(4, 1, 6, 1, 255))]),  # 139
    ('ROUTe:PROBe:MAXimum?', [REQUIRED(CHANNELS(4, 1, 6, 1, 255))]),  # 140
    ('ROUTe:PROBe:SCAN?', []),  # 141
    ('ROUTe:PROBe:HALL[:CALibrated]?', []),  # 142
    ('ROUTe:PROBe:HALL:RAW?', [OPTIONAL(BOOLEAN(0))]),  # 143
    ('[SENSe:]SWEep[:MODE]?', []),  # 144
    ('[SENSe:]SWEep[:MODE]', [REQUIRED(KEYWORDS('AUTO|MANual', 255, None))]),  # 145
    ('[SENSe:]SWEep:OFFSet:TIME?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 146
    ('[SENSe:]SWEep:OFFSet:TIME', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(5, None, 0)))]),  # 147
    ('[SENSe:]SWEep:TIME?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 148
    ('[SENSe:]SWEep:TIME', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(5, None, 0)))]),  # 149
    ('[SENSe:]SWEep:FREQuency?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 150
    ('[SENSe:]SWEep:FREQuency', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(2, None, 0)))]),  # 151
    ('[SOURce:]PULSe[:MODE]?', []),  # 152
    ('[SOURce:]PULSe[:MODE]', [REQUIRED(KEYWORDS('AUTO|MANual', 255, None))]),  # 153
    ('[SOURce:]PULSe:PERiod?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 154
    ('[SOURce:]PULSe:PERiod', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(5, None, 0)))]),  # 155
    ('[SOURce:]PULSe:WIDTh?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 156
    ('[SOURce:]PULSe:WIDTh', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(5, None, 0)))]),  # 157
    ('STATus:OPERation:NTRansition?', []),  # 158
    ('STATus:OPERation:NTRansition', [REQUIRED(NUMERIC(0, None, 0))]),  # 159
    ('STATus:OPERation:PTRansition?', []),  # 160
    ('STATus:OPERation:PTRansition', [REQUIRED(NUMERIC(0, None, 0))]),  # 161
    ('STATus:OPERation:BIT11[:EVENt]?', []),  # 162
    ('STATus:OPERation:BIT11:CONDition?', []),  # 163
    ('STATus:OPERation:BIT11:ENABle?', []),  # 164
    ('STATus:OPERation:BIT11:ENABle', [REQUIRED(NUMERIC(0, None, 0))]),  # 165
    ('STATus:OPERation:BIT11:NTRansition?', []),  # 166
    ('STATus:OPERation:BIT11:NTRansition', [REQUIRED(NUMERIC(0, None, 0))]),  # 167
    ('STATus:OPERation:BIT11:PTRansition?', []),  # 168
    ('STATus:OPERation:BIT11:PTRansition', [REQUIRED(NUMERIC(0, None, 0))]),  # 169
    ('STATus:OPERation:BIT12[:EVENt]?', []),  # 170
    ('STATus:OPERation:BIT12:CONDition?', []),  # 171
    ('STATus:OPERation:BIT12:ENABle?', []),  # 172
    ('STATus:OPERation:BIT12:ENABle', [REQUIRED(NUMERIC(0, None, 0))]),  # 173
    ('STATus:OPERation:BIT12:NTRansition?', []),  # 174
    ('STATus:OPERation:BIT12:NTRansition', [REQUIRED(NUMERIC(0, None, 0))]),  # 175
    ('STATus:OPERation:BIT12:PTRansition?', []),  # 176
    ('STATus:OPERation:BIT12:PTRansition', [REQUIRED(NUMERIC(0, None, 0))]),  # 177
    ('STATus:QUEStionable:NTRansition?', []),  # 178
    ('STATus:QUEStionable:NTRansition', [REQUIRED(NUMERIC(0, None, 0))]),  # 179
    ('STATus:QUEStionable:PTRansition?', []),  # 180
    ('STATus:QUEStionable:PTRansition', [REQUIRED(NUMERIC(0, None, 0))]),  # 181
    ('STATus:QUEStionable:BIT12[:EVENt]?', []),  # 182
    ('STATus:QUEStionable:BIT12:CONDition?', []),  # 183
    ('STATus:QUEStionable:BIT12:ENABle?', []),  # 184
    ('STATus:QUEStionable:BIT12:ENABle', [REQUIRED(NUMERIC(0, None, 0))]),  # 185
    ('STATus:QUEStionable:BIT12:NTRansition?', []),  # 186
    ('STATus:QUEStionable:BIT12:NTRansition', [REQUIRED(NUMERIC(0, None, 0))]),  # 187
    ('STATus:QUEStionable:BIT12:PTRansition?', []),  # 188
    ('STATus:QUEStionable:BIT12:PTRansition', [REQUIRED(NUMERIC(0, None, 0))]),  # 189
    ('SYSTem:COMMunicate:ETHernet[:ENABle]?', [OPTIONAL(KEYWORDS('DEFault', 255, None))]),  # 190
    ('SYSTem:COMMunicate:ETHernet[:ENABle]', [REQUIRED(KEYWORDS('DEFault', 255, BOOLEAN(0)))]),  # 191
    ('SYSTem:COMMunicate:ETHernet:IDENtifier?', []),  # 192
    ('SYSTem:COMMunicate:ETHernet:IDENtifier', [REQUIRED(TEXT)]),  # 193
    ('SYSTem:COMMunicate:ETHernet:AUTO?', [OPTIONAL(KEYWORDS('DEFault', 255, None))]),  # 194
    ('SYSTem:COMMunicate:ETHernet:AUTO', [REQUIRED(KEYWORDS('DEFault', 255, BOOLEAN(0)))]),  # 195
    ('SYSTem:COMMunicate:ETHernet:ADDRess?', []),  # 196
    ('SYSTem:COMMunicate:ETHernet:ADDRess', [REQUIRED(TEXT)]),  # 197
    ('SYSTem:COMMunicate:ETHernet:MASK?', []),  # 198
    ('SYSTem:COMMunicate:ETHernet:MASK', [REQUIRED(TEXT)]),  # 199
    ('SYSTem:COMMunicate:ETHernet:BROadcast?', []),  # 200
    ('SYSTem:COMMunicate:ETHernet:BROadcast', [REQUIRED(TEXT)]),  # 201
    ('SYSTem:COMMunicate:ETHernet:GATeway?', []),  # 202
    ('SYSTem:COMMunicate:ETHernet:GATeway', [REQUIRED(TEXT)]),  # 203
    ('SYSTem:COMMunicate:ETHernet:DNSServer?', []),  # 204
    ('SYSTem:COMMunicate:ETHernet:DNSServer', [REQUIRED(TEXT)]),  # 205
    ('SYSTem:COMMunicate:ETHernet:DOMain?', []),  # 206
    ('SYSTem:COMMunicate:ETHernet:DOMain', [REQUIRED(TEXT)]),  # 207
    ('SYSTem:COMMunicate:ETHernet:NBNS?', [OPTIONAL(KEYWORDS('DEFault', 255, None))]),  # 208
    ('SYSTem:COMMunicate:ETHernet:NBNS', [REQUIRED(KEYWORDS('DEFault', 255, BOOLEAN(0)))]),  # 209
    ('SYSTem:COMMunicate:ETHernet:RESTart', []),  # 210
    ('SYSTem:COMMunicate:MODBus[:ENABle]?', [OPTIONAL(KEYWORDS('DEFault', 255, None))]),  # 211
    ('SYSTem:COMMunicate:MODBus[:ENABle]', [REQUIRED(KEYWORDS('DEFault', 255, BOOLEAN(0)))]),  # 212
    ('SYSTem:COMMunicate:MODBus:HOSTs?', []),  # 213
    ('SYSTem:COMMunicate:MODBus:HOSTs', [REQUIRED(TEXT)]),  # 214
    ('SYSTem:COMMunicate:MODBus:NCONnections?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 215
    ('SYSTem:COMMunicate:MODBus:NCONnections', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 216
    ('SYSTem:COMMunicate:MODBus:F32?', [OPTIONAL(KEYWORDS('DEFault', 255, None))]),  # 217
    ('SYSTem:COMMunicate:MODBus:F32', [REQUIRED(KEYWORDS('DEFault', 255, BOOLEAN(0)))]),  # 218
    ('SYSTem:COMMunicate:USBTmc[:ENABle]?', [OPTIONAL(KEYWORDS('DEFault', 255, None))]),  # 219
    ('SYSTem:COMMunicate:USBTmc[:ENABle]', [REQUIRED(KEYWORDS('DEFault', 255, BOOLEAN(0)))]),  # 220
    ('SYSTem:COMMunicate:VXI11[:ENABle]?', [OPTIONAL(KEYWORDS('DEFault', 255, None))]),  # 221
    ('SYSTem:COMMunicate:VXI11[:ENABle]', [REQUIRED(KEYWORDS('DEFault', 255, BOOLEAN(0)))]),  # 222
    ('SYSTem:LOCK:REQuest?', []),  # 223
    ('SYSTem:LOCK:RELease', []),  # 224
    ('SYSTem:POFF', [OPTIONAL(KEYWORDS('DEFault', 255, BOOLEAN(0)))]),  # 225
    ('SYSTem:TEMPerature?', []),  # 226
    ('SYSTem:CDATe?', []),  # 227
    ('SYSTem:MDATe?', []),  # 228
    ('TRIGger[:SEQuence1]:COUNt?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 229
    ('TRIGger[:SEQuence1]:COUNt', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, None, 0)))]),  # 230
    ('TRIGger[:SEQuence1]:SLOPe?', []),  # 231
    ('TRIGger[:SEQuence1]:SLOPe', [REQUIRED(KEYWORDS('POSitive|NEGative|EITHer', 255, None))]),  # 232
    ('TRIGger[:SEQuence1]:SOURce?', [OPTIONAL(KEYWORDS('DEFault', 255, None))]),  # 233
    ('TRIGger[:SEQuence1]:SOURce', [REQUIRED(KEYWORDS('IMMediate|TIMer|BUS|EXTernal|DEFault', 255, None))]),  # 234
    ('TRIGger[:SEQuence1]:TIMer?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 235
    ('TRIGger[:SEQuence1]:TIMer', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(5, None, 0)))]),  # 236
    ('TRIGger:SEQuence2:LEVel?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 237
    ('TRIGger:SEQuence2:LEVel', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(6, (6, 4, 3, 2), 0)))]),  # 238
    ('TRIGger:SEQuence2:SLOPe?', []),  # 239
    ('TRIGger:SEQuence2:SLOPe', [REQUIRED(KEYWORDS('POSitive|NEGative|EITHer', 255, None))]),  # 240
    ('UNIT?', [OPTIONAL(KEYWORDS('DEFault', 255, None))]),  # 241
    ('UNIT', [REQUIRED(KEYWORDS('T|MT|UT|NT|GAUSs|KGAUss|MGAUss|UGAUss|PPM|HZP|KHZP|MAHZP|GHZP|HZ|KHZ|MAHZ|GHZ|DEFault', 255, None))]),  # 242
    ('UNIT:ALL?', []),  # 243
    ('UNIT:PPMReference?', [OPTIONAL(KEYWORDS('MINimum|MAXimum|DEFault', 255, None))]),  # 244
    ('UNIT:PPMReference', [REQUIRED(KEYWORDS('MINimum|MAXimum|DEFault', 255, NUMERIC(0, (6, 3, 2), 0)))]),  # 245
]

# (suffix in pattern spelling, quantity kind, power of ten), searched in this order
UNIT_SUFFIXES = [
    ('DB', 1, 0),
    ('HZ', 2, 0),
    ('KHZ', 2, 3),
    ('MAHZ', 2, 6),
    ('GHZ', 2, 9),
    ('HZP', 3, 0),
    ('KHZP', 3, 3),
    ('MAHZP', 3, 6),
    ('GHZP', 3, 9),
    ('PPM', 4, 0),
    ('NS', 5, -9),
    ('US', 5, -6),
    ('MS', 5, -3),
    ('S', 5, 0),
    ('NT', 6, -9),
    ('UT', 6, -6),
    ('MT', 6, -3),
    ('T', 6, 0),
    ('UGAUss', 6, -10),
    ('MGAUss', 6, -7),
    ('GAUSs', 6, -4),
    ('KGAUss', 6, -1),
    ('MV', 7, -3),
    ('V', 7, 0),
]
