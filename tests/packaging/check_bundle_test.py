#!/usr/bin/env python3
"""scripts/check-bundle's reading of otool and lipo, on recorded output and a bundle of files that
carry Mach-O magic numbers; the tools themselves exist only on a Mac."""

import importlib.machinery
import importlib.util
import plistlib
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
FIXTURES = HERE / "fixtures"
SCRIPT = HERE.parent.parent / "scripts" / "check-bundle"

loader = importlib.machinery.SourceFileLoader("check_bundle", str(SCRIPT))
spec = importlib.util.spec_from_loader("check_bundle", loader)
check_bundle = importlib.util.module_from_spec(spec)
loader.exec_module(check_bundle)

THIN_64 = bytes.fromhex("cffaedfe07000001")  # MH_MAGIC_64 as stored on x86_64 and arm64
FAT_TWO = bytes.fromhex("cafebabe00000002")  # a universal file with two architectures
JAVA_CLASS = bytes.fromhex("cafebabe0000003d")  # a Java 17 class file, not Mach-O


def recorded(name):
    return (FIXTURES / f"otool-l-{name}.txt").read_text()


class ParsingRecordedOutput(unittest.TestCase):
    def test_minimum_macos_of_each_recorded_output(self):
        cases = [
            ("x86_64-macos-12.0", (12, 0, 0), None),
            ("arm64-macos-14.0", (14, 0, 0), None),
            ("x86_64-version-min-10.13", (10, 13, 0), None),
            ("x86_64-macos-12.0.1", (12, 0, 1), None),
            ("x86_64-maccatalyst-13.1", None, "is built for platform 6, not macOS"),
            ("x86_64-no-version", None, "names no minimum macOS"),
        ]
        for name, version, reason in cases:
            with self.subTest(name):
                found, why = check_bundle.minimum_macos(recorded(name))
                self.assertEqual(found, version)
                if reason is None:
                    self.assertIsNone(why)
                else:
                    self.assertIn(reason, why)

    def test_lipo_lists_architectures_separated_by_white_space(self):
        for output, archs in [("x86_64\n", ["x86_64"]), ("x86_64 arm64\n", ["x86_64", "arm64"]),
                              ("arm64", ["arm64"]), ("", [])]:
            with self.subTest(output):
                self.assertEqual(check_bundle.parse_archs(output), archs)

    def test_versions_compare_as_numbers(self):
        parse = check_bundle.parse_version
        self.assertEqual(parse("12"), parse("12.0"))
        self.assertLess(parse("10.15"), parse("12.0"))
        self.assertLess(parse("12.0"), parse("12.0.1"))
        self.assertLess(parse("12.9"), parse("12.10"))
        for text in ["", "n/a", "12.", "12.0.0.0", "v12"]:
            self.assertIsNone(parse(text), text)
        self.assertEqual(check_bundle.shown(parse("12")), "12.0")
        self.assertEqual(check_bundle.shown(parse("10.13.4")), "10.13.4")


class Bundle:
    """A bundle on disk whose Mach-O files' tool output is recorded: name -> (lipo, {arch: otool})."""

    def __init__(self, folder, minimum="12.0"):
        self.root = Path(folder) / "Orvalesta Launcher.app"
        self.outputs = {}
        contents = self.root / "Contents"
        contents.mkdir(parents=True)
        with open(contents / "Info.plist", "wb") as plist:
            plistlib.dump({"CFBundleExecutable": "Orvalesta Launcher",
                           "LSMinimumSystemVersion": minimum}, plist)
        self.add_file("Contents/Resources/qt.conf", b"[Paths]\nPlugins = PlugIns\n")
        self.add_file("Contents/Resources/Example.class", JAVA_CLASS + b"\0" * 8)

    def add_file(self, relative, data):
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return path

    def add_mach_o(self, relative, lipo, otool_by_arch):
        magic = FAT_TWO if len(lipo.split()) > 1 else THIN_64
        path = self.add_file(relative, magic + b"\0" * 56)
        self.outputs[str(path)] = (lipo, {arch: recorded(name) for arch, name in otool_by_arch.items()})
        return path

    def run(self, arguments):
        if arguments[0] == "lipo" and arguments[1] == "-archs":
            return self.outputs[arguments[2]][0]
        if arguments[0] == "otool" and arguments[1] == "-arch" and arguments[3] == "-l":
            return self.outputs[arguments[4]][1][arguments[2]]
        raise AssertionError(f"unexpected command {arguments}")

    def check(self, archs, required=()):
        lines = []
        failed, checked = check_bundle.check_bundle(self.root, archs, run=self.run,
                                                    report=lines.append, required=required)
        return failed, checked, lines


class CheckingABundle(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.bundle = Bundle(self.folder.name)
        self.bundle.add_mach_o("Contents/MacOS/Orvalesta Launcher", "x86_64\n",
                               {"x86_64": "x86_64-macos-12.0"})
        framework = self.bundle.root / "Contents/Frameworks/QtCore.framework"
        self.bundle.add_mach_o("Contents/Frameworks/QtCore.framework/Versions/A/QtCore",
                               "x86_64 arm64\n", {"x86_64": "x86_64-version-min-10.13",
                                                  "arm64": "arm64-macos-14.0"})
        (framework / "QtCore").symlink_to("Versions/A/QtCore")

    def test_a_sound_bundle_passes_and_only_mach_o_files_count(self):
        self.assertEqual(self.bundle.check(["x86_64"]), (0, 2, []))

    def test_each_faulty_file_is_named_with_its_fault(self):
        cases = [
            ("libzstd.1.dylib", "arm64\n", {"arm64": "arm64-macos-14.0"},
             "lacks x86_64 (it has arm64)"),
            ("libzip.5.dylib", "x86_64\n", {"x86_64": "x86_64-macos-12.0.1"},
             "(x86_64) needs macOS 12.0.1, the bundle says 12.0"),
            ("libcatalyst.dylib", "x86_64\n", {"x86_64": "x86_64-maccatalyst-13.1"},
             "(x86_64) is built for platform 6, not macOS"),
            ("libold.dylib", "x86_64\n", {"x86_64": "x86_64-no-version"},
             "(x86_64) names no minimum macOS"),
        ]
        for name, lipo, otool, fault in cases:
            with self.subTest(name):
                path = self.bundle.add_mach_o(f"Contents/Frameworks/{name}", lipo, otool)
                failed, checked, lines = self.bundle.check(["x86_64"])
                path.unlink()
                self.assertEqual((failed, checked), (1, 3))
                self.assertEqual(len(lines), 1)
                self.assertTrue(lines[0].startswith(
                    f"check-bundle: Orvalesta Launcher.app/Contents/Frameworks/{name} {fault}"),
                    lines[0])

    def test_every_promised_architecture_is_checked(self):
        failed, checked, lines = self.bundle.check(["x86_64", "arm64"])
        self.assertEqual((failed, checked), (2, 2))
        self.assertEqual(lines, [
            "check-bundle: Orvalesta Launcher.app/Contents/Frameworks/QtCore.framework/Versions/A/"
            "QtCore (arm64) needs macOS 14.0, the bundle says 12.0",
            "check-bundle: Orvalesta Launcher.app/Contents/MacOS/Orvalesta Launcher lacks arm64 "
            "(it has x86_64)",
        ])

    def test_a_required_library_must_be_in_the_bundle(self):
        self.assertEqual(self.bundle.check(["x86_64"], required=["libsodium"]), (1, 2, [
            "check-bundle: Orvalesta Launcher.app holds no libsodium: the program would look for "
            "it where the build machine keeps it"]))
        self.bundle.add_mach_o("Contents/Frameworks/libsodium.23.dylib", "x86_64\n",
                               {"x86_64": "x86_64-macos-12.0"})
        self.assertEqual(self.bundle.check(["x86_64"], required=["libsodium"]), (0, 3, []))

    def test_the_minimum_is_the_info_plists(self):
        newer = Bundle(Path(self.folder.name) / "newer", minimum="14.0")
        newer.add_mach_o("Contents/MacOS/Orvalesta Launcher", "arm64\n",
                         {"arm64": "arm64-macos-14.0"})
        self.assertEqual(newer.check(["arm64"]), (0, 1, []))


if __name__ == "__main__":
    unittest.main(verbosity=1)
