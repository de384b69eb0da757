"""A virus scan server for tests: clamd with a signature database of its own that knows only the
EICAR test file, and c-icap's virus_scan service over it on a free loopback port, both in the
foreground in a folder of the test's, neither under systemd. No signature is downloaded."""
import os
import shutil
import signal
import subprocess

import gateway_harness as harness

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def available():
    """True when clamd and c-icap are installed."""
    return bool(shutil.which("clamd") and shutil.which("c-icap"))


class ICAPPeer:
    def __init__(self, folder, scale=1.0):
        self.folder, self.scale = folder, scale
        self.port = None
        self.procs = []

    def start(self, taken=()):
        d = self.folder
        os.makedirs(os.path.join(d, "db"), exist_ok=True)
        # The MD5 of the 68-byte test file: a hash signature (.hdb) needs no database download.
        with open(os.path.join(d, "db", "eicar.hdb"), "w") as f:
            f.write("44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n")
        with open(os.path.join(d, "clamd.conf"), "w") as f:
            f.write("Foreground yes\nLocalSocket %s/clamd.sock\nDatabaseDirectory %s/db\nPidFile %s/clamd.pid\n"
                    % (d, d, d))
        self.port = harness.free_port(taken)
        with open(os.path.join(d, "c-icap.conf"), "w") as f:
            f.write("PidFile %(d)s/c-icap.pid\nCommandsSocket %(d)s/c-icap.ctl\nPort 127.0.0.1:%(p)d\n"
                    "TmpDir %(d)s\nModulesDir /usr/lib/x86_64-linux-gnu/c_icap\n"
                    "ServicesDir /usr/lib/x86_64-linux-gnu/c_icap\nTemplateDir /usr/share/c_icap/templates/\n"
                    "LoadMagicFile /etc/c-icap/c-icap.magic\nServerLog %(d)s/server.log\nAccessLog %(d)s/access.log\n"
                    "Module common clamd_mod.so\nclamd_mod.ClamdSocket %(d)s/clamd.sock\n"
                    "Service antivirus_module virus_scan.so\n"
                    "ServiceAlias avscan virus_scan?allow204=on&sizelimit=off&mode=simple\n"
                    "ServiceAlias AVSCAN virus_scan?allow204=on&sizelimit=off&mode=simple\n"
                    "virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE\n"
                    "virus_scan.DefaultEngine clamd\nvirus_scan.MaxObjectSize 50M\n" % {"d": d, "p": self.port})
        try:
            self.procs.append(subprocess.Popen(["clamd", "-c", os.path.join(d, "clamd.conf")],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                               start_new_session=True))
            harness.wait_for(lambda: os.path.exists(os.path.join(d, "clamd.sock")), 60, "clamd", self.scale)
            self.start_icap()
        except BaseException:
            self.stop()
            raise
        return self.port

    def stop_icap(self):
        """c-icap ended (clamd stays): the scan server can no longer be reached."""
        self._end(self.procs.pop())
        harness.wait_for(lambda: not harness.listening(self.port), 30, "c-icap to end", self.scale)

    def start_icap(self):
        """c-icap (started, or started again) on its port, in a process group of its own: its
        server processes end with it."""
        self.procs.append(subprocess.Popen(["c-icap", "-N", "-f", os.path.join(self.folder, "c-icap.conf")],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           start_new_session=True))
        harness.wait_for(lambda: harness.listening(self.port), 60, "c-icap", self.scale)

    @staticmethod
    def _end(p):
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()

    def stop(self):
        for p in self.procs:
            self._end(p)
        self.procs = []
