#!/usr/bin/env python3
"""scripts/stage-runtime on a runtime laid out as Debian's JDK is: links into the system's folders,
relative links between its own files (legal/), a link to a folder and a broken link; run from a
working folder where none of the relative links resolves."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent.parent.parent / "scripts" / "stage-runtime"

# Every file the runtime's parts hold once links are followed, and its bytes.
STAGED = [
    ("bin/java", "#!/bin/sh\n"),
    ("release", 'JAVA_VERSION="17"\n'),
    ("legal/java.base/ASSEMBLY_EXCEPTION", "exception\n"),
    ("legal/java.base/LICENSE", "license\n"),
    ("legal/java.xml/ASSEMBLY_EXCEPTION", "exception\n"),
    ("legal/java.xml/LICENSE", "license\n"),
    ("legal/jdk.jfr/ASSEMBLY_EXCEPTION", "exception\n"),
    ("legal/jdk.jfr/LICENSE", "license\n"),
    ("conf/security/java.security", "security\n"),
    ("conf/security/policy/README.txt", "policy\n"),
    ("lib/libatk-wrapper.so", "wrapper\n"),
]


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def link(path, target):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.symlink_to(target)


class StagingARuntime(unittest.TestCase):
    def setUp(self):
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.temp = Path(temp.name)
        system, self.home = self.temp / "etc", self.temp / "jvm" / "java-17"
        write(system / "java.security", "security\n")
        write(system / "policy" / "README.txt", "policy\n")
        write(self.temp / "jni" / "libatk-wrapper.so", "wrapper\n")
        write(self.home / "bin" / "java", "#!/bin/sh\n")
        (self.home / "bin" / "java").chmod(0o755)
        write(self.home / "release", 'JAVA_VERSION="17"\n')
        write(self.home / "legal" / "java.base" / "ASSEMBLY_EXCEPTION", "exception\n")
        write(self.home / "legal" / "java.base" / "LICENSE", "license\n")
        link(self.home / "legal" / "java.xml" / "ASSEMBLY_EXCEPTION",
             "../java.base/ASSEMBLY_EXCEPTION")
        link(self.home / "legal" / "java.xml" / "LICENSE", "../java.base/LICENSE")
        link(self.home / "legal" / "jdk.jfr", "java.base")
        link(self.home / "conf" / "security" / "java.security", system / "java.security")
        link(self.home / "conf" / "security" / "policy", system / "policy")
        link(self.home / "lib" / "libatk-wrapper.so", "../../../jni/libatk-wrapper.so")
        link(self.home / "lib" / "src.zip", "../../openjdk-17/src.zip")
        self.staged = self.temp / "staged"
        # A working folder two levels away from the runtime's, where no relative link resolves.
        subprocess.run([str(SCRIPT), str(self.home), str(self.staged)], check=True, cwd=system)

    def test_every_file_arrives_as_a_plain_file_with_its_target_bytes(self):
        for path, text in STAGED:
            with self.subTest(path):
                staged = self.staged / path
                self.assertFalse(staged.is_symlink())
                self.assertTrue(staged.is_file())
                self.assertEqual(staged.read_text(), text)

    def test_a_broken_link_is_left_out(self):
        self.assertFalse(os.path.lexists(self.staged / "lib" / "src.zip"))

    def test_the_launcher_stays_executable(self):
        self.assertTrue(os.access(self.staged / "bin" / "java", os.X_OK))

    def test_nothing_else_is_staged(self):
        staged = {str(path.relative_to(self.staged)) for path in self.staged.rglob("*")
                  if not path.is_dir()}
        self.assertEqual(staged, {path for path, _ in STAGED})


if __name__ == "__main__":
    unittest.main()
