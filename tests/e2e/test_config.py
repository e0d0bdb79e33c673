"""The real program reads its run configuration from the work folder (with -NOSFX, next to itself)."""
import os
import shutil
import unittest

from harness import SOURCE_DIR, TIDEWELL_EXE, TidewellTestCase, run_tidewell

SHIPPED = os.path.join(SOURCE_DIR, "tests", "fixtures", "WREN.shipped.xml")
INIT_FAILED = 0x80010000


class ConfigTest(TidewellTestCase):
    def prepare(self, config_bytes=None, config_folder=False):
        """A scratch folder holding a copy of the program and its work folder with a WREN.xml."""
        self.exe = os.path.join(self.scratch, "Tidewell.exe")
        shutil.copyfile(TIDEWELL_EXE, self.exe)
        work = self.work_folder()
        os.makedirs(work)
        config = os.path.join(work, "WREN.xml")
        if config_folder:
            os.makedirs(config)
        elif config_bytes is not None:
            with open(config, "wb") as f:
                f.write(config_bytes)

    def run_program(self, *extra):
        return run_tidewell(["-NOSFX", "-DIRECTCLOSE", *extra], cwd=self.scratch, exe=self.exe)

    def test_unusable_configuration_fails_initialization(self):
        with open(SHIPPED, "rb") as f:
            shipped = f.read()
        cases = {
            "missing": dict(),
            "truncated": dict(config_bytes=shipped[: len(shipped) // 2]),
            "missing end tag": dict(config_bytes=b"<Config><Root>x</Root><Plugins></Config>"),
            "folder in place of the file": dict(config_folder=True),
        }
        for label, setup in cases.items():
            with self.subTest(label):
                self.tearDown()
                self.setUp()
                self.prepare(**setup)
                result = self.run_program()
                self.assertEqual(result.exit_code, INIT_FAILED, result)
                self.assertIn("Initialization failed.", result.output)
                log = self.read_log()
                self.assertIn("Load config", log)
                self.assertIn("[*] WrapperConfig::LoadConfig() failed", log)
                self.assertIn("Wrapper initialize failed", log)
                # Initialization ends at the configuration: no output folder, no plug-in manager.
                self.assertFalse(os.path.exists(os.path.join(self.work_folder(), "Output")))
                self.assertNotIn("PluginMgr::Init", log)

    def test_shipped_configuration_loads_and_builds_every_plugin(self):
        self.prepare(open(SHIPPED, "rb").read())
        result = self.run_program()
        self.assertNotIn("Initialization failed.", result.output, result)
        log = self.read_log()
        self.assertNotIn("LoadConfig() failed", log)
        # The configured proxy reaches the program.
        self.assertIn("Proxy set to: :", log)
        self.assertIn("[I] PluginMgr::Init", log)
        self.assertIn("[O] PluginMgr::Init", log)
        self.assertNotIn("Init plugin manager failed", log)
        self.assertTrue(os.path.isdir(os.path.join(self.work_folder(), "Output")))

    def test_command_line_proxy_replaces_the_configured_one(self):
        self.prepare(open(SHIPPED, "rb").read())
        self.run_program("-proxy=DIRECT")
        self.assertIn("Proxy set to: direct", self.read_log())

    def test_unknown_method_fails_the_plugin_manager(self):
        cases = {
            "torvik as initialize method": (b'<Execute path="FW_WREN" method="Torvik">WREN.bin</Execute>',
                                            "unsupported initialize method torvik"),
            "reboot as collect method": (b'<Execute path="FW_WREN">x.exe</Execute>'
                                         b'<CollectLog enable="true" method="Reboot"><Log>*.log</Log></CollectLog>',
                                         "unsupported collect method reboot"),
        }
        for label, (inner, line) in cases.items():
            with self.subTest(label):
                self.tearDown()
                self.setUp()
                self.prepare(b'<Config><Plugins><Plugin name="P" enable="true" order="1">' + inner +
                             b"</Plugin></Plugins></Config>")
                result = self.run_program()
                self.assertEqual(result.exit_code, INIT_FAILED, result)
                self.assertNotIn("Initialization failed.", result.output)
                log = self.read_log()
                self.assertIn("[*] PluginMgr::Init " + line, log)
                self.assertIn("[*] Init plugin manager failed", log)
                self.assertIn("Finished with exit code = %d" % (INIT_FAILED - 2**32), log)


if __name__ == "__main__":
    unittest.main()
