#!/usr/bin/python3
"""Checks of the status-register reference model against hand-worked cases.

The differential run is only as good as the model: these cases pin the model, through the
same line protocol the C++ driver speaks (PROTOCOL.md), to results worked out by hand from the
register description (IEEE 488.2 §11 status reporting with the SCPI STATus registers), so that
a divergence is read against a model known to be right on them. Standard library unittest.
"""

import os
import sys
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import status_model as sm  # noqa: E402

STARTUP = ['open 9 -']          # the start-up record, template of every host record


def run(*lines):
    return sm.run_lines(lines)


class Tables(unittest.TestCase):
    def test_event_and_error_tables_have_all_rows(self):
        self.assertEqual(sm.EVENT_COUNT, 70)
        self.assertEqual(sm.ERROR_COUNT, 133)

    def test_rows_at_the_group_boundaries(self):
        # (index, code, class event, every record)
        for index, code, cls, every in ((0, 0, 0, False), (1, -100, 12, False),
                                        (40, -184, 12, False), (41, -200, 11, True),
                                        (43, -202, 11, False), (95, -294, 11, False),
                                        (96, -300, 10, True), (107, -350, 10, False),
                                        (112, -365, 10, True), (113, -400, 9, False),
                                        (117, -440, 9, False), (118, -500, 14, True),
                                        (121, -800, 7, False), (122, 101, 10, False),
                                        (132, 205, 10, True)):
            self.assertEqual(sm.ERROR_TABLE[index][:3], (code, cls, every), index)
        self.assertEqual(sm.StatusModule.error_text(107), (-350, 'Queue overflow'))
        self.assertEqual(sm.EVENT_TABLE[3][1], 0x40)       # request-service bit
        self.assertEqual(sm.EVENT_TABLE[63], (sm.OPER_BIT11, 0x7FFF, True, True))

    def test_masks_drop_the_pulse_bits(self):
        dump = run('dump 0')[0]
        self.assertIn(' mask=65535,65408,64767,64511,65531,32768,65287 ', dump)


class PowerOn(unittest.TestCase):
    def test_new_host_reads_esr_128_once(self):
        out = run(*STARTUP, 'open 1 9', 'event 1 1', 'clearevent 1 1', 'event 1 1')
        self.assertEqual(out, ['event 1 1 128', 'event 1 1 0'])

    def test_power_on_summarises_into_status_byte_bit_5_once_enabled(self):
        out = run(*STARTUP, 'open 1 9', 'stb 1 0', 'enable 1 1 128 0', 'stb 1 0')
        self.assertEqual(out, ['stb 1 0', 'stb 1 32'])

    def test_record_opened_from_a_template_with_a_dsp_start_problem(self):
        # Event 64 reaches every listed record; the new record copies the start-up record's
        # conditions and previous conditions, so it sees no rising edge: condition set, no
        # event, and the OPERation bit-12 summary it copied falls back to 0 at the first update.
        out = run(*STARTUP, 'cond 9 64 1 0', 'open 1 9', 'dump 1',
                  'condition 1 6', 'event 1 6', 'condition 1 2', 'event 9 6', 'condition 9 2')
        self.assertEqual(out, [
            'dump 1 cond=0,128,0,0,0,0,1 prev=0,128,0,0,0,0,1 '
            'ptr=255,255,65535,65535,65535,65535,65535 ntr=0,0,0,0,0,0,0 '
            'event=0,128,0,0,0,0,0 enable=0,0,0,0,65535,65535,65535 '
            'mask=65535,65408,64767,64511,65531,32768,65287 queue= msum=0 pending=0 lastsre=0',
            'condition 1 6 1', 'event 1 6 0', 'condition 1 2 0', 'event 9 6 1',
            'condition 9 2 4096'])

    def test_record_without_template_starts_clear(self):
        out = run(*STARTUP, 'cond 9 64 1 0', 'open 1 h', 'condition 1 6')
        self.assertEqual(out, ['condition 1 6 0'])


class ErrorQueue(unittest.TestCase):
    def test_eleven_errors_give_nine_then_overflow_then_no_error(self):
        posts = ['post 1 %d 0' % i for i in range(1, 12)]
        out = run('open 1 h', *posts, 'stb 1 2', *['pop 1'] * 11, 'stb 1 2')
        self.assertEqual(out, ['stb 1 4'] + ['pop 1 %d' % i for i in range(1, 10)]
                         + ['pop 1 107', 'pop 1 0', 'stb 1 0'])

    def test_further_errors_keep_overflow_last(self):
        posts = ['post 1 %d 1' % i for i in range(1, 15)]
        out = run('open 1 h', *posts, 'dump 1')
        self.assertIn(' queue=1,2,3,4,5,6,7,8,9,107 ', out[0])

    def test_execution_error_reaches_every_record_command_error_its_own(self):
        out = run('open 1 h', 'open 2 h', 'post 1 41 0', 'post 1 1 0',
                  'pop 2', 'pop 2', 'pop 1', 'pop 1', 'pop 1', 'pop 0', 'pop 0',
                  'event 1 1', 'event 2 1')
        self.assertEqual(out, ['pop 2 41', 'pop 2 0', 'pop 1 41', 'pop 1 1', 'pop 1 0',
                               'pop 0 41', 'pop 0 0',
                               'event 1 1 176', 'event 2 1 144'])

    def test_execution_error_without_every_record_flag_stays_in_its_record(self):
        # -202 has the execution-error class, an every-record event, but neither the queue
        # entry nor the class bit goes to the other record.
        out = run('open 1 h', 'open 2 h', 'post 1 43 0', 'pop 2', 'event 2 1', 'event 1 1')
        self.assertEqual(out, ['pop 2 0', 'event 2 1 128', 'event 1 1 144'])

    def test_clear_empties_queue_and_events_keeps_message_available(self):
        out = run('open 1 h', 'post 1 41 0', 'cond 1 17 1 0', 'msg 1 1', 'clear 1',
                  'pop 1', 'event 1 1', 'event 1 2', 'stb 1 0', 'condition 1 2')
        self.assertEqual(out, ['pop 1 0', 'event 1 1 0', 'event 1 2 0', 'stb 1 16',
                               'condition 1 2 4'])


class ServiceRequest(unittest.TestCase):
    def test_sre_16_and_a_queued_response_raise_one_request(self):
        out = run(*STARTUP, 'open 1 9', 'enable 1 0 16 1', 'msg 1 1', 'updateall',
                  'stb 1 0', 'stb 1 1', 'updateall')
        self.assertEqual(out, ['rsv 1', 'stb 1 80', 'stb 1 16'])

    def test_refused_request_stays_pending_and_is_retried(self):
        out = run('open 1 h', 'rsvresult 1 1', 'msg 1 1', 'enable 1 0 16 0', 'stb 1 1',
                  'updateall', 'rsvresult 1 0', 'updateall', 'updateall', 'stb 1 1')
        self.assertEqual(out, ['rsv 1', 'stb 1 80', 'rsv 1', 'rsv 1', 'stb 1 16'])

    def test_request_bit_is_never_enabled(self):
        out = run('open 1 h', 'enable 1 0 64 0', 'getenable 1 0')
        self.assertEqual(out, ['getenable 1 0 0'])

    def test_new_rising_edge_raises_again(self):
        out = run('open 1 h', 'enable 1 0 16 0', 'msg 1 1', 'updateall', 'updateall',
                  'msg 1 0', 'updateall', 'msg 1 1', 'updateall')
        self.assertEqual(out, ['rsv 1', 'rsv 1'])

    def test_operation_chain_reaches_the_status_byte(self):
        # Condition 17 (OPERation bit 2) -> OPERation event -> enable 4 -> status-byte bit 7.
        out = run('open 1 h', 'enable 1 0 128 0', 'enable 1 2 4 0', 'cond 1 17 1 0',
                  'stb 1 0')
        self.assertEqual(out, ['rsv 1', 'stb 1 192'])

    def test_deferred_changes_wait_for_the_update(self):
        out = run('open 1 h', 'msg 1 1', 'enable 1 0 16 1', 'cond 1 7 1 1', 'dump 1',
                  'updateall', 'event 1 1')
        self.assertIn(' cond=0,129,', out[0])
        self.assertEqual(out[1:], ['rsv 1', 'event 1 1 129'])


class EnablesAndFilters(unittest.TestCase):
    def test_bit_15_of_every_enable_is_dropped(self):
        lines = []
        for rset in range(7):
            lines += ['enable 1 %d 32768 0' % rset, 'getenable 1 %d' % rset]
        self.assertEqual(run('open 1 h', *lines),
                         ['getenable 1 %d 0' % rset for rset in range(7)])

    def test_all_ones_keep_the_other_bits(self):
        out = run('open 1 h', 'enable 1 0 65535 1', 'getenable 1 0',
                  'enable 1 3 65535 1', 'getenable 1 3', 'ptr 1 2 65535', 'getptr 1 2')
        self.assertEqual(out, ['getenable 1 0 32703', 'getenable 1 3 32767', 'getptr 1 2 65535'])

    def test_operation_bit11_setting_event_is_a_pulse(self):
        out = run('open 1 h', 'cond 1 49 1 0', 'condition 1 5', 'event 1 5',
                  'condition 1 2', 'clearevent 1 5', 'event 1 5', 'condition 1 2',
                  'event 1 2', 'event 0 5')
        self.assertEqual(out, ['condition 1 5 0', 'event 1 5 2', 'condition 1 2 2048',
                               'event 1 5 0', 'condition 1 2 0', 'event 1 2 2048',
                               'event 0 5 2'])

    def test_negative_filter_then_preset(self):
        out = run('open 1 h', 'ntr 1 2 4',
                  'cond 1 17 1 0', 'event 1 2', 'clearevent 1 2',
                  'cond 1 17 0 0', 'event 1 2', 'clearevent 1 2',
                  'preset 1', 'getntr 1 2', 'getptr 1 2',
                  'cond 1 17 1 0', 'clearevent 1 2', 'cond 1 17 0 0', 'event 1 2')
        self.assertEqual(out, ['event 1 2 4', 'event 1 2 4', 'getntr 1 2 0',
                               'getptr 1 2 65535', 'event 1 2 0'])

    def test_preset_sets_scpi_enables_keeps_sre_and_ese(self):
        lines = ['enable 1 %d 5 1' % rset for rset in range(7)]
        lines += ['preset 1'] + ['getenable 1 %d' % rset for rset in range(7)]
        self.assertEqual(run('open 1 h', *lines),
                         ['getenable 1 0 5', 'getenable 1 1 5', 'getenable 1 2 0',
                          'getenable 1 3 0', 'getenable 1 4 65535', 'getenable 1 5 65535',
                          'getenable 1 6 65535'])

    def test_device_condition_goes_to_every_record_only_for_every_record_events(self):
        out = run('open 1 h', 'devcond 18 1 0', 'devcond 16 1 0',
                  'condition 1 2', 'condition 0 2')
        self.assertEqual(out, ['condition 1 2 8', 'condition 0 2 10'])


class Protocol(unittest.TestCase):
    def test_comments_blank_and_malformed_lines(self):
        out = run('# a comment', '', 'frobnicate 1', 'pop 3', 'open 0 h', 'open 1 7',
                  'enable 0 7 1 0', 'cond 0 70 1 0', 'post 0 133 0', 'pop 0 0', 'pop 0')
        self.assertEqual(out, ['error frobnicate 1', 'error pop 3', 'error open 0 h',
                               'error open 1 7', 'error enable 0 7 1 0',
                               'error cond 0 70 1 0', 'error post 0 133 0', 'error pop 0 0',
                               'pop 0 0'])

    def test_closed_record_is_gone_from_every_record_operations(self):
        out = run('open 1 h', 'open 2 h', 'close 2', 'post 1 41 0', 'pop 2', 'pop 1',
                  'open 2 h', 'pop 2')
        self.assertEqual(out, ['error pop 2', 'pop 1 41', 'pop 2 0'])


if __name__ == '__main__':
    unittest.main()
