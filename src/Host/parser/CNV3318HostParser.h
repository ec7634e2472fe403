// CNV3318HostParser.h - the SCPI command processor's parser: the command
// dispatcher with its shared steps, the generic parameter handler and the
// typed parameter helpers that the command cases use.
//
// The parser is also the command processor's one worker thread ("Host
// Parser Thread"): the host objects post each complete program message with
// the host that received it (PostRequest); the thread takes them one at a
// time in arrival order and executes each whole (ExecuteMessage): every unit
// is parsed first (a parse error posts one error and executes nothing), then
// the units run in order through the dispatcher; the answers of the queries
// form at most one response, handed to the host after the last unit; every
// message ends with the acquisition's intermediate results released, one
// update of every status record and the host's CompleteMessage.
//
// Host lifetime: a host going away (ReleaseHost, from its destructor) loses
// its queued requests and waits while the thread executes one of its
// messages. Work that would destroy the host whose message is executing
// (a module switched off by a command of its own connection) is deferred by
// its caller to the end of that message (DeferToMessageEnd).
//
// The dispatcher (_DispatchCommand) executes one parsed message unit for the
// host that sent it. Before any command-specific code runs it applies the
// rules every command shares, driven by the command's attribute record
// (sSCPICommandAttributes): the remote lock, the IEEE 488.2 response
// admission of queries, and the generic parameter handler, which reads or
// writes the command's parameter node (value, MINimum/MAXimum/DEFault, unit
// conversion, range check, setting dependencies, status events) and
// completes the 109 commands that are nothing but a node access. Only then
// does it run the command's own case, from a table indexed by the command
// index, and it turns every exception a case lets out into an SCPI error
// (IEEE 488.2 §11.5.1 / SCPI error numbers); nothing escapes the dispatcher.
//
// Reporting: an error found while a unit runs is either a unit status code
// (the first one set wins; MapEngineStatus posts it after the unit) or an
// error posted at once to the host's status record with deferred update
// (the summary bits and service requests are brought up to date after the
// program message).
//
// Context: the dispatcher and the handler run in the parser thread only, one
// unit at a time; PostRequest, RemoveRequests and ReleaseHost in any thread
// (the hosts' engine callbacks, module routines).
// Locks: the queue mutex guards the request list and the message in
// execution; a host's lock is taken before it (PostRequest and
// RemoveRequests are called under the host lock); the thread holds no lock
// of its own while it executes a message. Node attributes are
// read and written under ParameterTreeLock, one access at a time; node
// subscribers run in the parser thread when a command writes their node.
// Depends on: sParsedCommand, sSCPICommandAttributes, CSCPIStatus, the
// parameter tree (CParameterNode, BoundParameterNodes, Units), CLogger, and
// the services of the other subsystems through CAcquisitionServices,
// CPeripheralServices and CSystemServices.
// Limits: the handler and the typed helpers throw nothing; a case may throw
// NV3318::eError or NV3318::eSCPIErrorEvent values, which the dispatcher
// translates.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Host/CAcquisitionServices.h"
#include "Host/CNV3318CommandHost.h"
#include "Host/CPeripheralServices.h"
#include "Host/CSCPIStatus.h"
#include "Host/CSystemServices.h"
#include "Host/sParsedCommand.h"
#include "Host/sSCPICommandAttributes.h"
#include "Host/scpi_command_table.h"
#include "parameters/CThread.h"
#include "platform/kernel.h"

class CParameterNode;

namespace NV3318 {

// Unit status codes of the dispatcher and the parameter helpers (the
// engine's own codes are eScpiStatus). MapEngineStatus gives the SCPI error.
enum eUnitStatus : uint8_t {
  kUnitWrongUnits = 30,         // 102 "Wrong units for parameter"
  kUnitChannelListError = 248,  // 104 "Error in channel list"
  kUnitNoProbe = 249,           // 201 "No probe"
  kUnitIndefiniteQuery = 250,   // -440 "Query UNTERMINATED after indefinite response"
  kUnitDataNotAvailable = 251,  // 204 "Data not all available"
  kUnitSettingsConflict = 252,  // -221 "Settings conflict"
  kUnitDataOutOfRange = 253,    // -222 "Data out of range"
  kUnitFirmware = 254,          // 200 "Firmware error" (kUnitFirmwareError)
  kUnitOutOfMemory = 255,       // -225 "Out of memory"
};

// A node value of any writable type, as the dependency check sees it.
using NodeValue = std::variant<bool, int32_t, double, std::string>;

// Results of CheckSettingDependencies.
enum eDependency : int {
  kDependencyNone = 0,         // no objection
  kDependencyNotInEffect = 1,  // accepted, not in effect in the current mode
  kDependencyRefused = 3,      // refused (-221)
};

class CNV3318HostParser : public CThread {
 public:
  // The thread's scheduling: priority, stack bytes, name.
  static constexpr int kThreadPriority = 15;
  static constexpr size_t kThreadStackBytes = 32768;
  static constexpr const char* kThreadName = "Host Parser Thread";

  // Joins the answers of several queries in one response; ends a response.
  static constexpr const char* ResponseSeparator = ";";
  static constexpr const char* ResponseTerminator = "\n";

  // Relative tolerance of the Float64 range check, scaled by the largest
  // power of two not above the crossed limit's magnitude.
  static constexpr double kRangeTolerance = 1e-14;

  CNV3318HostParser(CAcquisitionServices& acquisition, CPeripheralServices& peripherals,
                    CSystemServices& system);
  virtual ~CNV3318HostParser();
  CNV3318HostParser(const CNV3318HostParser&) = delete;
  CNV3318HostParser& operator=(const CNV3318HostParser&) = delete;

  // ---- request queue and thread ----
  // Starts the thread once the object is whole (its creator calls it after
  // construction, so that no virtual call of the thread meets an object
  // still being built). The thread runs only when the command table holds
  // exactly kScpiCommandCount patterns up to its empty end text; otherwise
  // it stays suspended and queued messages are never executed. True when
  // it runs.
  bool StartThread();
  bool IsRunning() const { return m_running.load(); }
  // Program messages the thread has executed to their end, the host's
  // CompleteMessage included (diagnostics, tests).
  uint64_t MessagesCompleted() const { return m_messagesCompleted.load(); }
  // Patterns of a command table up to its empty end text (at most `capacity`).
  static size_t CountCommandPatterns(const char* const* patterns, size_t capacity);
  // Queues a copy of the message for the host; 0.
  uint32_t PostRequest(const std::string& message, CNV3318CommandHost& host);
  // Queues the message itself, taken over without a copy; after its
  // execution its text goes back to the host (ReturnMessageText). 0.
  uint32_t PostRequest(std::string&& message, CNV3318CommandHost& host);
  // The same, without waking the thread: the caller wakes it with
  // WakeForRequest once it has let go of the host lock that the message's
  // execution takes first (the thread is not woken only to wait for it).
  uint32_t QueueRequest(std::string&& message, CNV3318CommandHost& host);
  void WakeForRequest();
  // Drops every queued request of the host (not a message already being
  // executed); returns how many were dropped.
  uint32_t RemoveRequests(CNV3318CommandHost& host);
  // The host goes away: its queued requests are dropped, and while the
  // thread executes one of its messages the call waits for the message's
  // end, emptying the result store every kReleaseRetryMs so that a FETCh
  // waiting for a record that nothing will complete ends (204). In the
  // parser thread itself it cannot wait: destroying the host of the
  // executing message from inside it is a fault (logged), which
  // DeferToMessageEnd avoids.
  void ReleaseHost(CNV3318CommandHost& host);
  static constexpr uint32_t kReleaseRetryMs = 100;
  // Called in the parser thread while it executes a message: `action` runs
  // once that message has ended (after the host's CompleteMessage), and the
  // call returns true. Elsewhere it returns false and does nothing.
  bool DeferToMessageEnd(std::function<void()> action);
  // Drops every queued request of the host object that a module node holds
  // ("host_if/communication/vxi11_object", ".../usbtmc_object": the object's
  // own address, whatever its class); returns how many were dropped.
  uint32_t RemoveRequestsOfObject(const void* object);
  // Requests waiting in the queue (diagnostics, tests).
  size_t QueuedRequests();

  // Executes one whole program message for the host in the calling thread:
  // parsing, execution, response hand-over and the end of the message.
  // The parser thread runs every queued request through it.
  void ExecuteMessage(const std::string& message, CNV3318CommandHost& host);

  // ---- dispatcher ----
  // Executes one parsed message unit for its host: the lock rule, query
  // admission, the generic handler, then the command's case. Reports only
  // through the unit (status byte, stop flag, response text) and the host's
  // status record; lets no exception out.
  void _DispatchCommand(sParsedCommand& unit, CNV3318CommandHost& host);

  // ---- case tables ----
  // A command's own case, run after the shared steps when the generic
  // handler has not completed the command.
  using CommandCase = void (CNV3318HostParser::*)(sParsedCommand&, CNV3318CommandHost&);
  struct sCommandCaseRow {
    eScpiCommand index;
    CommandCase handler;
  };
  // The case table of each command family, defined in the family's file
  // (CNV3318HostParser_<family>.cpp) beside its cases.
  static std::span<const sCommandCaseRow> CommonCases();
  static std::span<const sCommandCaseRow> HelpCases();
  static std::span<const sCommandCaseRow> StatusCases();
  static std::span<const sCommandCaseRow> FetchCases();
  static std::span<const sCommandCaseRow> MeasureCases();
  static std::span<const sCommandCaseRow> ConfigureCases();
  static std::span<const sCommandCaseRow> RouteCases();
  static std::span<const sCommandCaseRow> MmemoryCases();
  static std::span<const sCommandCaseRow> SystemCases();
  static std::span<const sCommandCaseRow> PeripheralCases();
  // Every family's table, gathered by name (not by self-registration, which
  // a static library would drop at link time); the dispatcher's case table
  // is built from it. Each command without generic handling has one row.
  static constexpr size_t kCaseFamilyCount = 10;
  static std::array<std::span<const sCommandCaseRow>, kCaseFamilyCount> CommandCaseRows();

  // Fields of the unit's attribute record (false / 0 beyond index 245).
  static bool IsQuery(const sParsedCommand& unit);
  // Whether the unit's command may run while another host holds the remote
  // lock (host_if/parameters/lock): true for the queries that only report
  // (not the measuring, routing and self-test ones) and for the settings of
  // the status reporting ("*CLS", "*ESE", "STATus:...:ENABle", ...); every
  // other setting of a host that does not hold the lock is refused with
  // -221 "Settings conflict". _DispatchCommand applies the same field from
  // the record it already holds; this accessor serves code that has only
  // the unit.
  static bool IsAllowedWhenLocked(const sParsedCommand& unit);
  static uint32_t GetStatusEvent(const sParsedCommand& unit);

  // Posts the SCPI error of the unit's status byte (deferred); nothing for
  // 0 and 10.
  static void MapEngineStatus(CSCPIStatus& status, const sParsedCommand& unit);

  // The SCPI error (SCPIErrorTable index) that a case's thrown eError value
  // becomes, by the translation rule of the command.
  static uint32_t TranslateError(uint8_t commandIndex, uint32_t error);

  // ---- generic parameter handler ----
  // Reads or writes the unit's bound node; true when the command is complete
  // and no case must run. `initiated` is the acquisition's flag.
  static bool HandleNodeCommand(sParsedCommand& unit, CSCPIStatus& status, uint8_t initiated);

  // ---- argument readers (slot of the unit; the node may be absent) ----
  // No argument: the node's default. "DEFault": the default. A byte: its
  // truth. Anything else: 254.
  static bool GetBooleanArgument(sParsedCommand& unit, int slot, CParameterNode* node);
  // No argument: the default; MINimum/MAXimum/DEFault: the limit; an
  // integer, or a real rounded half away from zero; 253 outside the node's
  // limits (the value is returned all the same).
  static int32_t GetInt32Argument(sParsedCommand& unit, int slot, CParameterNode* node);
  // The status that `read` (argument readers of the unit) sets, whatever
  // status the unit held before; the unit keeps its first status. Lets a
  // query tell a range refusal of one argument (253, reported after the
  // unit while the query goes on) from an argument it cannot use.
  template <typename Read>
  static uint8_t StatusOfRead(sParsedCommand& unit, Read&& read) {
    const uint8_t kept = unit.status;
    unit.status = 0;
    read();
    const uint8_t status = unit.status;
    if (kept != 0) unit.status = kept;
    return status;
  }
  // Formats one value (printf style) into a 26-byte buffer and appends it
  // with the separator flag; a value that does not fit sets 254 and appends
  // what was formatted.
  template <typename T>
  static void AppendFormatted(sParsedCommand& unit, const char* format, T value) {
    char buffer[26] = {};
    const int written = std::snprintf(buffer, sizeof buffer, format, value);
    if (written <= 0 || written >= static_cast<int>(sizeof buffer)) unit.SetStatus(kUnitFirmware);
    unit.AppendResponse(buffer, true);
  }
  // No argument: the node's value; MINimum/MAXimum/DEFault; a number. With
  // `checkRange` and a node, 253 outside the limits (with tolerance).
  static double GetFloat64Argument(sParsedCommand& unit, int slot, CParameterNode* node,
                                   bool checkRange);
  // The number converted into the node's unit from its suffix's unit (a
  // bare number is in the selected unit; a keyword is in the node's unit),
  // then range-checked: 249 when a frequency unit needs a probe and none is
  // selected, 30 for another conversion failure, 253 out of range.
  static double GetFloat64ArgumentConverted(sParsedCommand& unit, int slot, CParameterNode* node,
                                            int selectedUnit, int nodeUnit);
  // The slot's text ("DEFault" keyword or no argument: the node's default);
  // 253 when the node has choices that do not hold the text, and for the
  // Ethernet address nodes (ip_address, net_mask, broadcast, gateway,
  // dns_server) when the text is not a dotted-quad IPv4 address (0.0.0.0 is
  // taken only by the gateway and the DNS server, where it means none).
  static std::string GetStringArgument(sParsedCommand& unit, int slot, CParameterNode* node);
  // The argument of a status register setting (*ESE, *SRE, the STATus
  // settings) by GetInt32Argument against the register's limit node; 254
  // when that node is unbound.
  static int32_t GetStatusRegisterArgument(sParsedCommand& unit, CParameterNode* limit);
  // A String node's attribute; 254 and "" for a missing node or attribute.
  static std::string GetNodeStringAttribute(sParsedCommand& unit, CParameterNode* node,
                                            int attribute);

  // ---- setting dependencies ----
  // Whether a new value of the node is refused or not in effect in the
  // instrument's current modes.
  static int CheckSettingDependencies(sParsedCommand& unit, CParameterNode* node,
                                      const NodeValue& value);

  // ---- node writers (nothing is written once the unit has a status) ----
  static void SetNodeBoolean(sParsedCommand& unit, CParameterNode* node, int attribute, bool value);
  static void SetNodeInt32(sParsedCommand& unit, CParameterNode* node, int attribute,
                           int32_t value);
  static void SetNodeFloat64(sParsedCommand& unit, CParameterNode* node, int attribute,
                             double value);
  static void SetNodeString(sParsedCommand& unit, CParameterNode* node, int attribute,
                            const std::string& value);

  // The Float64 range check with tolerance: a value below the minimum m is
  // accepted when v - m >= -1e-14 * s(m), above the maximum M when
  // v - M <= 1e-14 * s(M), s(x) = 1 for x = 0, else the largest power of two
  // not above |x|. NaN is never in range.
  static bool IsInRangeWithTolerance(double value, double minimum, double maximum);

 protected:
  // The thread's loop: takes the requests one at a time until the parser is
  // destroyed.
  void ThreadMain() override;

  // Runs the command's own case from the case table; logs "Unhandled
  // command number" for an index without one. Exceptions go to the caller
  // (the dispatcher translates them).
  virtual void RunCommandCase(sParsedCommand& unit, CNV3318CommandHost& host);

  // ---- IEEE 488.2 common commands, SYSTem error/version/help queries and
  // the STATus commands (CNV3318HostParser_common.cpp, _help.cpp,
  // _status.cpp). Each works on the host's status record and the unit;
  // integer arguments are read against the limit node of their register
  // set; query answers are appended with the separator flag. ----
  void CaseCls(sParsedCommand& unit, CNV3318CommandHost& host);       // *CLS
  void CaseEse(sParsedCommand& unit, CNV3318CommandHost& host);       // *ESE
  void CaseEseQuery(sParsedCommand& unit, CNV3318CommandHost& host);  // *ESE?
  void CaseEsrQuery(sParsedCommand& unit, CNV3318CommandHost& host);  // *ESR?
  void CaseIdnQuery(sParsedCommand& unit, CNV3318CommandHost& host);  // *IDN?
  void CaseOpc(sParsedCommand& unit, CNV3318CommandHost& host);       // *OPC
  void CaseOpcQuery(sParsedCommand& unit, CNV3318CommandHost& host);  // *OPC?
  void CaseRst(sParsedCommand& unit, CNV3318CommandHost& host);       // *RST
  void CaseSre(sParsedCommand& unit, CNV3318CommandHost& host);       // *SRE
  void CaseSreQuery(sParsedCommand& unit, CNV3318CommandHost& host);  // *SRE?
  void CaseStbQuery(sParsedCommand& unit, CNV3318CommandHost& host);  // *STB?
  void CaseTrg(sParsedCommand& unit, CNV3318CommandHost& host);       // *TRG
  void CaseTstQuery(sParsedCommand& unit, CNV3318CommandHost& host);  // *TST?
  // "*WAI": every earlier command has finished (commands run one at a time).
  void CaseWai(sParsedCommand& unit, CNV3318CommandHost& host);
  void CaseErrorQuery(sParsedCommand& unit, CNV3318CommandHost& host);        // SYST:ERR?
  void CaseVersionQuery(sParsedCommand& unit, CNV3318CommandHost& host);      // SYST:VERS?
  void CaseHelpHeadersQuery(sParsedCommand& unit, CNV3318CommandHost& host);  // SYST:HELP:HEAD?
  void CaseHelpSyntaxQuery(sParsedCommand& unit, CNV3318CommandHost& host);   // SYST:HELP:SYNT?
  // STATus:<register set>: the register set and limit node come from the
  // command index.
  void CaseStatusEventQuery(sParsedCommand& unit, CNV3318CommandHost& host);      // [:EVENt]?
  void CaseStatusConditionQuery(sParsedCommand& unit, CNV3318CommandHost& host);  // :CONDition?
  void CaseStatusEnableQuery(sParsedCommand& unit, CNV3318CommandHost& host);     // :ENABle?
  void CaseStatusEnable(sParsedCommand& unit, CNV3318CommandHost& host);          // :ENABle
  void CaseStatusNtrQuery(sParsedCommand& unit, CNV3318CommandHost& host);        // :NTRansition?
  void CaseStatusNtr(sParsedCommand& unit, CNV3318CommandHost& host);             // :NTRansition
  void CaseStatusPtrQuery(sParsedCommand& unit, CNV3318CommandHost& host);        // :PTRansition?
  void CaseStatusPtr(sParsedCommand& unit, CNV3318CommandHost& host);             // :PTRansition
  void CaseStatusPreset(sParsedCommand& unit, CNV3318CommandHost& host);          // STAT:PRES

  // ---- measurement results and measurement control
  // (CNV3318HostParser_format.cpp, _fetch.cpp, _measure.cpp) ----
  // The kinds of acquisition result that FormatFetch reports; the values
  // are fixed. 0-6 read every measurement of the result record, 7-10 one
  // value (SPRogress a pair), 11-14 scalars and an intermediate-result array.
 public:
  enum eFetchKind : uint32_t {
    kFetchTimestamp = 0,
    kFetchFlux = 1,
    kFetchSigma = 2,
    kFetchUniformity = 3,
    kFetchValidMeasurements = 4,
    kFetchChannel = 5,
    kFetchStatus = 6,
    kFetchIFFrequency = 7,
    kFetchSearchProgress = 8,
    kFetchRelaxation = 9,
    kFetchRFFrequency = 10,
    kFetchNMRSignal = 11,
    kFetchFFTBuffer = 12,
    kFetchSpectrum = 13,
    kFetchFit = 14,
  };

 protected:
  // Appends one kind of result to the unit's answer: text values in the
  // ASCii data format, one definite-length block otherwise. `count`: the
  // measurements that must be present (kinds 0-6) or the array elements to
  // report (11-14); `decimals` of the fixed-point texts (clamped to 0..17).
  // Its failures are posted (deferred) to `status`; the caller sees none.
  void FormatFetch(sParsedCommand& unit, eFetchKind kind, uint32_t count, int32_t decimals,
                   CSCPIStatus& status);
  // Every FETCh query: kind, count and decimals from the command's row.
  void CaseFetch(sParsedCommand& unit, CNV3318CommandHost& host);
  void CaseAbort(sParsedCommand& unit, CNV3318CommandHost& host);               // ABORt
  void CaseInitiate(sParsedCommand& unit, CNV3318CommandHost& host);            // INITiate
  void CaseInitiateContinuous(sParsedCommand& unit, CNV3318CommandHost& host);  // INIT:CONT
  void CaseMeasure(sParsedCommand& unit, CNV3318CommandHost& host);             // MEASure[:ARRay]?
  void CaseRead(sParsedCommand& unit, CNV3318CommandHost& host);                // READ[:ARRay]?
  // MEASure and READ: arguments, abort, channels, trigger settings,
  // initiate, then the flux values of the record.
  void MeasureOrRead(sParsedCommand& unit, CNV3318CommandHost& host, bool measure);
  // Initiates on the current channel selection; a refusal is thrown.
  void InitiateOnSelection(CNV3318CommandHost& host);

  // ---- measurement configuration, routing and topology, probe information
  // (CNV3318HostParser_configure.cpp, _route.cpp). The window and
  // trigger-output cases run after the generic handler wrote their node. ----
  void CaseConfigureQuery(sParsedCommand& unit, CNV3318CommandHost& host);  // CONF?
  void CaseSearchMode(sParsedCommand& unit, CNV3318CommandHost& host);      // CONF:SEAR:MODE
  void CaseSearchLimit(sParsedCommand& unit, CNV3318CommandHost& host);     // CONF:SEAR HIGH, LOW
  void CaseTrackingLimit(sParsedCommand& unit, CNV3318CommandHost& host);   // CONF:TRAC HIGH, LOW
  void CaseClockSource(sParsedCommand& unit, CNV3318CommandHost& host);     // INP:CLOC
  // OUTPut[:TRIGger] settings and :IMMediate, TRIGger:SEQuence2 LEVel, SLOPe.
  void CaseTriggerOutput(sParsedCommand& unit, CNV3318CommandHost& host);
  void CaseRouteClose(sParsedCommand& unit, CNV3318CommandHost& host);             // ROUT:CLOS
  void CaseRouteCloseStateQuery(sParsedCommand& unit, CNV3318CommandHost& host);   // ...:STAT?
  void CaseRouteCloseActiveQuery(sParsedCommand& unit, CNV3318CommandHost& host);  // ...:ACT?
  void CaseRouteScanQuery(sParsedCommand& unit, CNV3318CommandHost& host);         // ROUT:ESC?
  void CaseProbeScanQuery(sParsedCommand& unit, CNV3318CommandHost& host);  // ROUT:PROB:SCAN?
  void CaseProbeInfoQuery(sParsedCommand& unit, CNV3318CommandHost& host);  // ROUT:PROB:MOD? ...
  // The answer of a probe information query (MODel?, SERialno?,
  // DESignation?, MINimum?, MAXimum? by command index): one value per
  // channel of the list, -1 for a channel that cannot give it. Returns the
  // SCPI error to post: 0, 203 (empty list, or a channel without device)
  // or 204 (a value not available).
  uint32_t FormatProbeInfo(uint8_t commandIndex, sParsedCommand& unit);
  // ---- mass memory and diagnostics (CNV3318HostParser_mmemory.cpp), the
  // system commands (_system.cpp), and the peripheral memory, low-level and
  // Hall queries (_peripheral.cpp). Errors are thrown as eSCPIErrorEvent
  // values (the Hall queries also let eError values out), posted by the
  // dispatcher. ----
  void CaseMmemCatalogQuery(sParsedCommand& unit, CNV3318CommandHost& host);    // MMEM?
  void CaseMmemDataQuery(sParsedCommand& unit, CNV3318CommandHost& host);       // MMEM:DATA?
  void CaseMmemData(sParsedCommand& unit, CNV3318CommandHost& host);            // MMEM:DATA
  void CaseMmemDelete(sParsedCommand& unit, CNV3318CommandHost& host);          // MMEM:DEL
  void CaseMmemLoad(sParsedCommand& unit, CNV3318CommandHost& host);            // MMEM:LOAD
  void CaseMmemStore(sParsedCommand& unit, CNV3318CommandHost& host);           // MMEM:STOR
  void CaseDiagUpgrade(sParsedCommand& unit, CNV3318CommandHost& host);         // DIAG:UPGR
  void CaseDiagLogQuery(sParsedCommand& unit, CNV3318CommandHost& host);        // DIAG:LOG?
  void CaseEthernetEnable(sParsedCommand& unit, CNV3318CommandHost& host);      // SYST:COMM:ETH
  void CaseEthernetAddress(sParsedCommand& unit, CNV3318CommandHost& host);     // ...:ETH:ADDR
  void CaseEthernetRestart(sParsedCommand& unit, CNV3318CommandHost& host);     // ...:ETH:REST
  void CaseUsbEnable(sParsedCommand& unit, CNV3318CommandHost& host);           // SYST:COMM:USBT
  void CaseLockRequestQuery(sParsedCommand& unit, CNV3318CommandHost& host);    // SYST:LOCK:REQ?
  void CaseLockRelease(sParsedCommand& unit, CNV3318CommandHost& host);         // SYST:LOCK:REL
  void CasePowerOff(sParsedCommand& unit, CNV3318CommandHost& host);            // SYST:POFF
  void CaseUnitAllQuery(sParsedCommand& unit, CNV3318CommandHost& host);        // UNIT:ALL?
  void CasePpmReference(sParsedCommand& unit, CNV3318CommandHost& host);        // UNIT:PPMR
  void CaseLowLevelQuery(sParsedCommand& unit, CNV3318CommandHost& host);       // ROUT:LOWL?
  void CaseDeviceMemoryQuery(sParsedCommand& unit, CNV3318CommandHost& host);   // ROUT:MMEM:DATA?
  void CaseDeviceMemory(sParsedCommand& unit, CNV3318CommandHost& host);        // ROUT:MMEM:DATA
  void CaseNormalizationQuery(sParsedCommand& unit, CNV3318CommandHost& host);  // ...:NORM?
  void CaseNormalization(sParsedCommand& unit, CNV3318CommandHost& host);       // ...:NORM
  void CaseHallQuery(sParsedCommand& unit, CNV3318CommandHost& host);           // ROUT:PROB:HALL?
  void CaseHallRawQuery(sParsedCommand& unit, CNV3318CommandHost& host);        // ...:HALL:RAW?
  // An interface switch: the enable node and the node of the interface's
  // running host object.
  void SwitchInterface(sParsedCommand& unit, CNV3318CommandHost& host, CParameterNode* enableNode,
                       CParameterNode* hostObjectNode);
  // A shut-down that saves the settings first ends an initiated measurement,
  // so that the save never meets a measurement using the peripherals.
  void AbortMeasurementBeforeShutdown();

  // Called by a case in the parser thread: the thread executes nothing more
  // (the rest of the message included) and stays suspended until the parser
  // is destroyed (*RST: the instrument restarts).
  void SuspendParserThread() { m_suspendRequested.store(true); }

  CAcquisitionServices& m_acquisition;
  CPeripheralServices& m_peripherals;
  CSystemServices& m_system;

 public:
  // A case asked the parser thread to suspend itself.
  bool IsSuspendRequested() const { return m_suspendRequested.load(); }

 private:
  std::atomic<bool> m_suspendRequested{false};

  static const std::array<CommandCase, kScpiCommandCount> CommandCases;
  static std::array<CommandCase, kScpiCommandCount> BuildCommandCases();

  // Posts the SCPI error for an exception caught around a unit.
  static void PostCaughtError(CSCPIStatus& status, uint32_t error);

  // Phase 1 of a message: every unit parsed and its arguments collected;
  // false (one error posted, nothing kept) when a unit fails.
  bool ParseMessage(const std::string& message, CNV3318CommandHost& host,
                    std::vector<sParsedCommand>& units);
  // Phase 2: the units executed in order; true when the last executed unit
  // let the response go (its stop flag is clear).
  bool ExecuteUnits(std::vector<sParsedCommand>& units, CNV3318CommandHost& host);
  // The end of every message.
  void EndMessage(CNV3318CommandHost& host, bool sendResponse);
  // Runs the actions deferred to the end of the message just ended.
  void RunDeferredActions();
  bool IsParserThread() const;

  struct sRequest {
    std::string message;
    CNV3318CommandHost* host = nullptr;
    // The host object's own address (what the module nodes hold), taken
    // while the poster is alive, so the queue is searched by it without
    // touching a host object.
    const void* object = nullptr;
  };

  std::atomic<bool> m_running{false};
  std::atomic<uint64_t> m_messagesCompleted{0};
  plat::Mutex m_queueMutex;
  plat::CondVar m_messageEnded{m_queueMutex};     // m_executing went back to null
  plat::Semaphore m_requestSignal{0};             // one count per request (and one to stop)
  std::deque<sRequest> m_requests;                // oldest first
  CNV3318CommandHost* m_executing = nullptr;      // host of the message in execution
  bool m_stopping = false;                        // the destructor asks the loop to end
  plat::Semaphore m_exited{0};                    // posted when the loop has ended
  std::vector<std::function<void()>> m_deferred;  // parser thread only
};

}  // namespace NV3318
