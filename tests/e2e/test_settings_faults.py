#!/usr/bin/python3
"""test_settings_faults.py NV3318 CASE - the settings store and the instance
directory as a user meets them: nv3318 started on an instance, driven over
VXI-11 (pyvisa-py) and the board's control socket (the power button), its
files edited between starts. One case per run (each on a fresh instance):

  restart_load     a whole-tree or communication file that the start-up
                   would refuse (another version, a node missing) is not
                   loaded: -311, no restart, and the setting survives a
                   power cycle; an accepted version (03.07) restarts;
  unsavable_text   a string setting that no settings file could carry is
                   refused with -222 (the node keeps its value, the
                   communication event is raised) and the saves go on
                   working;
  failed_save      a power-off save that fails keeps the previous file, and
                   the next start says so with the file and the reason;
  refused_file     a last-power-off file that the start-up refuses is kept
                   as LastPowerOff.xml.refused (one copy) with the reason
                   logged; it is listed and loading it gives -311; when it
                   cannot be kept it is removed;
  address_settings the Ethernet address settings refuse a text that is no
                   dotted-quad address (-222, the value and the addressing
                   mode kept); a stored static address or mask that cannot
                   be set up (a settings file edited at start-up, a
                   communication file loaded with MMEM:LOAD) leaves the
                   interface down for that start, logged, and nothing is
                   served over the network; a bad gateway alone keeps the
                   static set-up;
  instance_in_use  a second nv3318 on the same instance is refused at once
                   (exit 1, the directory and the PID named) and leaves the
                   first one's files alone; a killed instrument leaves no
                   lock behind.

Run inside a network namespace of its own (tests/e2e/run_in_netns.sh).
Exit status 0 passed, 1 failed, 77 skipped (pyvisa-py missing).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

try:
    import pyvisa  # noqa: F401
    import pyvisa_py  # noqa: F401
except ImportError as missing:
    print(f"SKIP: python3-pyvisa and python3-pyvisa-py are needed: {missing}", file=sys.stderr)
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instrument_run import Failure, Instrument, check  # noqa: E402

SETTING = "SYST:COMM:MODB:NCON"  # comm_parms/modbus/max_connections
FACTORY_VALUE = "2"
MEMORY_ERROR = -311
DATA_OUT_OF_RANGE = -222
REFUSED = "NV3318LoadStartupSettings: Error in file"
REFUSED_LINE = (REFUSED + "; keeping /yaffs/settings/LastPowerOff.xml as "
                "/yaffs/settings/LastPowerOff.xml.refused")


class Run:
    def __init__(self, exe, work):
        self.exe = exe
        self.work = work
        self.instance = os.path.join(work, "instance")
        self.settings = os.path.join(self.instance, "yaffs", "settings")
        self.started = []

    def start(self):
        instrument = Instrument(self.exe, self.instance, self.work)
        self.started.append(instrument)
        return instrument.serve()

    def path(self, name):
        return os.path.join(self.settings, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def kill_all(self):
        for instrument in self.started:
            instrument.kill()


def with_version(data, version):
    edited = re.sub(rb'(<String name="parm_file" value=")[^"]*"', rb'\g<1>' + version + b'"', data)
    assert edited != data
    return edited


def without_node(data, name):
    edited = re.sub(rb'<String name="' + name + rb'" [^\n]*\n', b"", data, count=1)
    assert edited != data
    return edited


# ------------------------------------------------------------ restart_load --

def restart_load(run):
    inst = run.start()
    # (group, file, edit of the stored file, what the edit is)
    cases = [
        ("ALL", "old.xml", lambda d: with_version(d, b"3.6"), "a whole tree of version 3.6"),
        ("ALL", "next.xml", lambda d: with_version(d, b"4.0"), "a whole tree of version 4.0"),
        ("ALL", "nodomain.xml", lambda d: without_node(d, b"domain"),
         "a whole tree without comm_parms/ethernet/domain"),
        ("COMMunication", "comm.xml", lambda d: without_node(d, b"domain"),
         "a communication file without ethernet/domain"),
    ]
    kept = 7
    for group, name, edit, what in cases:
        # The file holds 6; the instrument 7 when the file is loaded.
        inst.write(f"{SETTING} 6")
        inst.write(f'MMEM:STOR 0,"{name}",{group}')
        check(inst.errors() == [], f"{what}: stored")
        directory = "" if group == "ALL" else "comm_parms/"
        run.write(directory + name, edit(run.read(directory + name)))
        inst.write(f"{SETTING} {kept}")
        inst.write(f'MMEM:LOAD 0,"/yaffs/settings/{directory}{name}"')
        check(inst.errors() == [MEMORY_ERROR], f"{what}: the load gives -311")
        check(inst.process.poll() is None, f"{what}: no restart")
        check(inst.query(f"{SETTING}?") == str(kept), f"{what}: the setting is unchanged")
    inst.power_off()

    inst = run.start()
    check(REFUSED not in inst.text(), "the start after the refused loads uses the saved file")
    check(inst.query(f"{SETTING}?") == str(kept), "the setting survived the power cycle")

    # The version is compared as numbers: 03.07 is loaded and restarts.
    inst.write(f"{SETTING} 5")
    inst.write('MMEM:STOR 0,"same.xml",ALL')
    check(inst.errors() == [], "stored with the setting 5")
    run.write("same.xml", with_version(run.read("same.xml"), b"03.07"))
    inst.write(f"{SETTING} 4")
    inst.write('MMEM:LOAD 0,"/yaffs/settings/same.xml"')
    check(inst.wait_end() == 81, "a whole tree of version 03.07 is loaded and restarts (81)")
    inst = run.start()
    check(inst.query(f"{SETTING}?") == "5", "the restart has the loaded setting")
    inst.stop()


# ---------------------------------------------------------- unsavable_text --

def unsavable_text(run):
    inst = run.start()
    identity = "SYST:COMM:ETH:IDEN"
    domain = "SYST:COMM:ETH:DOM"
    inst.write(f'{identity} "lab-7"')
    inst.write(f'{domain} "example.org"')
    check(inst.errors() == [], "the host name and domain are set")
    # (command, message bytes, what)
    cases = [
        (identity, b'SYST:COMM:ETH:IDEN "Labor S\xfcd"', "a Latin-1 byte"),
        (identity, b'SYST:COMM:ETH:IDEN "lab\x7f7"', "a DEL byte"),
        (domain, b'SYST:COMM:ETH:DOM "' + b"d" * 262144 + b'"', "262144 characters"),
        (domain, b'SYST:COMM:ETH:DOM "' + b"&" * 60000 + b'"',
         "60000 characters that escape to 300000"),
    ]
    # Our own client sends the long messages in pieces of the link's size.
    raw = inst.raw_session()
    for command, message, what in cases:
        before = raw.query(f"{command}?")
        raw.query("STAT:OPER:BIT11?")  # reading clears the event register
        raw.write(message)
        check(raw.errors() == [DATA_OUT_OF_RANGE], f"{what}: -222")
        check(raw.query(f"{command}?") == before, f"{what}: the node keeps its value")
        check(int(raw.query("STAT:OPER:BIT11?")) & 1 == 1,
              f"{what}: the communication event is raised all the same")
    # Text the file carries is taken.
    raw.write('SYST:COMM:ETH:IDEN "Labor Süd"'.encode())
    check(raw.errors() == [], "UTF-8 text is taken")
    raw.write(b'MMEM:STOR 0,"all.xml",ALL')
    check(raw.errors() == [], "the whole tree is still stored")
    raw.close()
    inst.power_off()
    check("Labor Süd".encode() in run.read("LastPowerOff.xml"), "the power-off save wrote it")
    inst = run.start()
    raw = inst.raw_session()
    name = raw.query(f"{identity}?")
    check(name.strip('"') == "Labor Süd", f"the next start has the host name ({name!r})")
    raw.close()
    inst.stop()


# ------------------------------------------------------------- failed_save --

def failed_save(run):
    inst = run.start()
    inst.write(f"{SETTING} 5")
    inst.power_off()
    saved = run.read("LastPowerOff.xml")

    inst = run.start()
    inst.write(f"{SETTING} 6")
    # The save's temporary cannot be made: a file where its directory goes.
    staging = os.path.join(run.instance, "yaffs", ".staging")
    shutil.rmtree(staging, ignore_errors=True)
    with open(staging, "w") as blocker:
        blocker.write("in the way\n")
    inst.power_off()
    check("Settings not written to /yaffs/settings/LastPowerOff.xml" in inst.text(),
          "the failed save is logged")
    check(run.read("LastPowerOff.xml") == saved, "the failed save kept the previous file")

    os.remove(staging)
    inst = run.start()
    check(re.search(r"NV3318LoadStartupSettings: the last power-off save of "
                    r"/yaffs/settings/LastPowerOff\.xml failed: the temporary file cannot be "
                    r"created", inst.text()) is not None,
          "the next start logs that the last power-off save failed, with the reason")
    check(REFUSED not in inst.text(), "the previous file is used")
    check(inst.query(f"{SETTING}?") == "5", "the next start has the previously saved setting")
    inst.power_off()
    inst = run.start()
    check("last power-off save" not in inst.text(), "a save that worked is not reported")
    inst.stop()


# ------------------------------------------------------------ refused_file --

def refused_file(run):
    inst = run.start()
    check(re.search(r"LastPowerOff\.xml was not used: it is missing", inst.text()) is not None,
          "a fresh instance: the file is missing, and the log says so")
    check(not os.path.exists(run.path("LastPowerOff.xml.refused")), "nothing set aside")
    inst.write(f"{SETTING} 6")
    inst.power_off()
    good = run.read("LastPowerOff.xml")

    # (edit of the saved file, the reason logged)
    cases = [
        (lambda d: d[:200], r"it is not a well-formed settings file", "a cut file"),
        (lambda d: without_node(d, b"domain"),
         r'the node "comm_parms/ethernet/domain" is missing', "a node missing"),
        (lambda d: with_version(d, b"3.6"), r'its version "3\.6" is not 3\.7', "version 3.6"),
    ]
    for edit, reason, what in cases:
        bad = edit(good)
        run.write("LastPowerOff.xml", bad)
        inst = run.start()
        text = inst.text()
        check(REFUSED_LINE in text, f"{what}: the refusal line")
        check(re.search(r"NV3318LoadStartupSettings: /yaffs/settings/LastPowerOff\.xml was "
                        r"refused: " + reason + r"; kept as "
                        r"/yaffs/settings/LastPowerOff\.xml\.refused", text) is not None,
              f"{what}: the reason line")
        check(inst.query(f"{SETTING}?") == FACTORY_VALUE, f"{what}: the factory settings")
        check(run.read("LastPowerOff.xml.refused") == bad, f"{what}: kept, the latest copy")
        check(sorted(n for n in os.listdir(run.settings) if "refused" in n)
              == ["LastPowerOff.xml.refused"], f"{what}: one copy")
        catalogue = inst.query("MMEM:CAT?")
        check("/yaffs/settings/LastPowerOff.xml.refused," in catalogue, f"{what}: listed")
        inst.write('MMEM:LOAD 0,"/yaffs/settings/LastPowerOff.xml.refused"')
        check(inst.errors() == [MEMORY_ERROR], f"{what}: loading it gives -311")
        check(inst.process.poll() is None, f"{what}: no restart")
        inst.stop()

    # It cannot be kept (a directory holds the name): removed.
    os.remove(run.path("LastPowerOff.xml.refused"))
    os.makedirs(run.path("LastPowerOff.xml.refused/x"))
    run.write("LastPowerOff.xml", with_version(good, b"3.8"))
    inst = run.start()
    check(re.search(r"LastPowerOff\.xml was refused: its version \"3\.8\" is not 3\.7; removed",
                    inst.text()) is not None, "a file that cannot be kept: the log says removed")
    check(not os.path.exists(run.path("LastPowerOff.xml")), "it is removed")
    inst.stop()


# -------------------------------------------------------- address_settings --

ADDRESS_SETTINGS = ["ADDR", "MASK", "BRO", "GAT", "DNSS"]
STAYS_DOWN = "; the interface stays down"


def with_setting(data, kind, name, value):
    edited = re.sub(rb'(<' + kind + rb' name="' + name + rb'" value=")[^"]*"',
                    rb'\g<1>' + value + b'"', data, count=1)
    assert edited != data or value in data
    return edited


def with_static(data, address, mask=b"255.255.0.0", broadcast=b"10.1.255.255",
                gateway=b"10.1.0.1"):
    data = with_setting(data, b"Boolean", b"auto_address", b"0")
    data = with_setting(data, b"String", b"ip_address", address)
    data = with_setting(data, b"String", b"net_mask", mask)
    data = with_setting(data, b"String", b"broadcast", broadcast)
    return with_setting(data, b"String", b"gateway", gateway)


def served(seconds):
    """True when *IDN? is answered over VXI-11 within `seconds`."""
    rm = pyvisa.ResourceManager("@py")
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            inst = rm.open_resource("TCPIP::127.0.0.1::INSTR", open_timeout=1000)
            inst.timeout = 2000
            try:
                return "NV3318" in inst.query("*IDN?")
            finally:
                inst.close()
        except Exception:
            time.sleep(0.2)
    return False


def start_down(run, logged, what):
    """A start whose static set-up cannot be used: the line names the
    setting, the interface stays down and nothing is served; then SIGTERM."""
    inst = Instrument(run.exe, run.instance, run.work)
    run.started.append(inst)
    deadline = time.monotonic() + 60
    while STAYS_DOWN not in inst.text():
        if inst.process.poll() is not None:
            raise Failure(f"{what}: nv3318 ended ({inst.process.returncode})")
        if time.monotonic() > deadline:
            raise Failure(f"{what}: no line says the interface stays down")
        time.sleep(0.05)
    check(logged in inst.text(), f"{what}: the start logs the setting and that eth0 stays down")
    check(not served(3), f"{what}: nothing is served over the network")
    inst.stop()


def address_settings(run):
    inst = run.start()
    for setting in ADDRESS_SETTINGS:
        before = inst.query(f"SYST:COMM:ETH:{setting}?")
        for text in ("hello", "300.1.1.1", "1.2.3"):
            inst.write(f"SYST:COMM:ETH:{setting} {text}")
            check(inst.errors() == [DATA_OUT_OF_RANGE], f"{setting} {text}: -222")
            check(inst.query(f"SYST:COMM:ETH:{setting}?") == before,
                  f"{setting} {text}: the setting keeps {before}")
        check(inst.query("SYST:COMM:ETH:AUTO?") == "1", f"{setting}: automatic addressing kept")
    inst.write("SYST:COMM:ETH:GAT 0.0.0.0;DNSS 0.0.0.0")
    check(inst.errors() == [], "0.0.0.0 is taken as gateway and DNS server (none)")
    # The sequence that used to store the text with automatic addressing off.
    inst.write("SYST:COMM:ETH:AUTO 0")
    before = inst.query("SYST:COMM:ETH:ADDR?")
    inst.write("SYST:COMM:ETH:ADDR hello")
    check(inst.errors() == [DATA_OUT_OF_RANGE], "ADDR hello after AUTO 0: -222")
    check(inst.query("SYST:COMM:ETH:ADDR?") == before, "the address is kept")
    inst.write("SYST:COMM:ETH:ADDR auto")
    check(inst.errors() == [] and inst.query("SYST:COMM:ETH:AUTO?") == "1",
          "ADDR auto selects automatic addressing")
    inst.power_off()

    # A settings file edited to a static address that is no address.
    saved = run.read("LastPowerOff.xml")
    run.write("LastPowerOff.xml", with_static(saved, b"hello"))
    start_down(run, 'comm_parms/ethernet/ip_address "hello" cannot be used', "ADDR hello")
    check(b'name="ip_address" value="hello"' in run.read("LastPowerOff.xml"),
          "the settings file keeps the stored text")

    # A communication file with a mask that is not a prefix, loaded with
    # MMEM:LOAD (it restarts the instrument).
    run.write("LastPowerOff.xml", with_static(saved, b"10.1.2.3"))
    inst = run.start()
    inst.write('MMEM:STOR 0,"badmask.xml",COMMunication')
    check(inst.errors() == [], "the communication settings are stored")
    name = "comm_parms/badmask.xml"
    run.write(name, with_static(run.read(name), b"10.1.2.3", mask=b"255.0.255.0"))
    inst.write('MMEM:LOAD 0,"/yaffs/settings/comm_parms/badmask.xml"')
    check(inst.wait_end() == 81, "loading a communication file restarts (81)")
    start_down(run, 'comm_parms/ethernet/net_mask "255.0.255.0" cannot be used', "MASK")

    # A bad gateway alone: the static address is kept, without a route.
    run.write("LastPowerOff.xml",
              with_static(run.read("LastPowerOff.xml"), b"10.1.2.3", gateway=b"999.9.9.9"))
    inst = run.start()
    check('comm_parms/ethernet/gateway "999.9.9.9" cannot be used; going on without it'
          in inst.text(), "the start logs the gateway")
    check(STAYS_DOWN not in inst.text(), "the static address is kept")
    check(inst.query("SYST:COMM:ETH:ADDR?") == "10.1.2.3", "ADDR? answers the static address")
    inst.stop()


# --------------------------------------------------------- instance_in_use --

def instance_in_use(run):
    first = run.start()
    sock = os.path.join(run.instance, "sim.sock")
    before = os.stat(sock).st_ino
    factory = os.path.join(run.instance, "romfs", "factory.xml")
    with open(factory, "ab") as f:
        f.write(b"<!-- edited while in use -->\n")
    edited = open(factory, "rb").read()

    try:
        second = subprocess.run([run.exe, "--instance", run.instance], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("the second nv3318 still ran after 30 s")
    lines = second.stderr.decode(errors="replace").strip().splitlines()
    check(second.returncode == 1, f"the second nv3318 is refused with exit 1 ({second.returncode})")
    check(len(lines) == 1 and run.instance in lines[0] and str(first.pid) in lines[0],
          f"one line with the directory and the PID: {lines}")
    check(open(factory, "rb").read() == edited, "the ROMFS content was not refreshed")
    check(os.stat(sock).st_ino == before, "sim.sock is the first one's")
    first.control("dsp state")
    check("NV3318" in first.query("*IDN?"), "the first instrument still serves")

    first.kill()  # as a power loss: no lock is left behind
    third = run.start()
    check(third.pid != first.pid, "a start after a killed instrument serves")
    third.stop()


CASES = {
    "restart_load": restart_load,
    "unsavable_text": unsavable_text,
    "failed_save": failed_save,
    "refused_file": refused_file,
    "address_settings": address_settings,
    "instance_in_use": instance_in_use,
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print(f"usage: test_settings_faults.py NV3318 {'|'.join(CASES)}", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="nv3318-settings.")
    run = Run(sys.argv[1], work)
    try:
        CASES[sys.argv[2]](run)
        return 0
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        if run.started:
            print("--- the last nv3318's standard error", file=sys.stderr)
            print(run.started[-1].text()[-6000:], file=sys.stderr)
        return 1
    finally:
        run.kill_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
