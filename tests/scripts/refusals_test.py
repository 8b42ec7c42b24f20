#!/usr/bin/env python3
"""A missing package or tool is refused loudly: each case hides one thing (a
program from PATH, a CMake package from find_package, a package from the
audit's list) and expects the message that names it and the exit code.
Nothing is uninstalled: hiding is done with a PATH of links to every other
program, CMAKE_DISABLE_FIND_PACKAGE_<name>, or a cached path that is not there.

Usage: refusals_test.py --build BUILD_DIR   (a configured and built Qt 6 tree)
"""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))


def path_without(tmp, hidden):
    """A PATH holding links to every program of the usual folders but `hidden`."""
    d = os.path.join(tmp, "bin-without-" + "-".join(hidden))
    if not os.path.isdir(d):
        os.makedirs(d)
        for folder in ("/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"):
            if not os.path.isdir(folder):
                continue
            for name in os.listdir(folder):
                target = os.path.join(folder, name)
                link = os.path.join(d, name)
                if name in hidden or os.path.lexists(link):
                    continue
                os.symlink(os.path.realpath(target), link)
    return d


def configure(tmp, name, *args):
    build = os.path.join(tmp, name)
    cmake = shutil.which("cmake")
    return [cmake, "-S", ROOT, "-B", build, "-G", "Ninja", "-DTALMO_BUILD_TESTS=ON",
            "-DTALMO_BUILD_EXAMPLES=OFF"] + list(args)


def cases(build, tmp):
    exe = lambda rel: os.path.join(build, rel)
    no = lambda *tools: {"PATH": path_without(tmp, tools)}
    return [
        # (name, command, environment changes, expected exit, texts expected in the output)
        ("configure without Qt 6 HttpServer",
         configure(tmp, "no-httpserver", "-DCMAKE_DISABLE_FIND_PACKAGE_Qt6HttpServer=TRUE"),
         {}, 1, ["needs Qt 6 HttpServer", "qt6-httpserver-dev qt6-websockets-dev",
                 "-DTALMO_BUILD_SERVE=OFF"]),
        ("configure without Qt 6 WebSockets (HttpServer's own dependency)",
         configure(tmp, "no-websockets", "-DCMAKE_DISABLE_FIND_PACKAGE_Qt6WebSockets=TRUE"),
         {}, 1, ["needs Qt 6 HttpServer", "qt6-websockets-dev"]),
        ("serve turned off explicitly configures, and says so",
         configure(tmp, "serve-off", "-DCMAKE_DISABLE_FIND_PACKAGE_Qt6HttpServer=TRUE",
                   "-DTALMO_BUILD_SERVE=OFF"),
         {}, 0, ["talmo-host serve: not built (TALMO_BUILD_SERVE=OFF)"]),
        ("an unknown tool to do without is refused",
         configure(tmp, "bad-without", "-DTALMO_TEST_WITHOUT=wireshark"),
         {}, 1, ["TALMO_TEST_WITHOUT: 'wireshark' is not one of"]),
        ("tshark missing fails the capture tests by name",
         [exe("tests/capture/capture_test"), "--gtest_filter=Pcapng.WiresharkReadsTheFile"],
         no("tshark", "capinfos"), 1, ["capinfos is not on PATH", "tshark is not on PATH"]),
        ("tshark missing fails the dissector tests by name",
         [exe("tests/capture/capture_test"), "--gtest_filter=Dissector.*"],
         no("tshark"), 1, ["tshark is not on PATH"]),
        ("Chromium missing fails the browser suite by name",
         [shutil.which("node"), "--test", "--test-reporter=tap",
          "--test-name-pattern=the page in Chromium", os.path.join(ROOT, "tests/web/serve.test.mjs")],
         dict(no("chromium", "chromium-browser"),
              TALMO_HOST=exe("tools/host/talmo-host"), TALMO_PLCSIM=exe("tools/plcsim/talmo-plcsim"),
              TALMO_DRIVER=exe("src/libTalmo_Vudivoru.so"),
              TALMO_ARTIFACTS=os.path.join(tmp, "artifacts")),
         1, ["no chromium on PATH"]),
        ("node missing: the browser suite is a failing test naming it",
         configure(tmp, "no-node", "-DTALMO_NODE=/nonexistent/node") + ["&&", "ctest", "-R", "^web_serve$"],
         {}, 8, ["node is not on PATH"]),
        ("Doxygen missing: the API reference test fails naming it",
         configure(tmp, "no-doxygen", "-DTALMO_DOXYGEN=/nonexistent/doxygen") + ["&&", "ctest", "-R", "^api_reference_docs$"],
         {}, 8, ["doxygen is not on PATH"]),
        ("Doxygen missing: a build told to make the API reference is refused",
         configure(tmp, "docs-no-doxygen", "-DTALMO_DOXYGEN=/nonexistent/doxygen", "-DTALMO_BUILD_DOCS=ON"),
         {}, 1, ["TALMO_BUILD_DOCS=ON needs doxygen", "-DTALMO_BUILD_DOCS=OFF"]),
        ("git missing fails the lint at once",
         ["bash", os.path.join(ROOT, "scripts/lint")], no("git"), 1, ["lint: git is not installed"]),
        ("clang-tidy missing fails the lint at once",
         ["bash", os.path.join(ROOT, "scripts/lint")], no("clang-tidy"), 1,
         ["lint: clang-tidy is not installed"]),
        ("a package setup does not name fails the audit with the file that needed it",
         [sys.executable, os.path.join(ROOT, "scripts/audit-deps"), "--without",
          "qt6-websockets-dev", build],
         {}, 1, ["qt6-websockets-dev: a header the compiler read", "/QtWebSockets/"]),
    ]


def run_case(command, env_changes, tmp):
    env = dict(os.environ)
    env.update(env_changes)
    if "&&" in command:
        # configure, then ctest in the configured tree; ctest's 8 means a test failed.
        i = command.index("&&")
        first = subprocess.run(command[:i], capture_output=True, text=True, env=env, timeout=300)
        if first.returncode != 0:
            return first.returncode, first.stdout + first.stderr
        build = command[command.index("-B") + 1]
        rest = command[i + 1:]
        second = subprocess.run([shutil.which(rest[0]), "--test-dir", build, "--output-on-failure"] + rest[1:],
                                capture_output=True, text=True, env=env, timeout=300)
        return second.returncode, second.stdout + second.stderr
    r = subprocess.run(command, capture_output=True, text=True, env=env, timeout=300, cwd=ROOT)
    return r.returncode, r.stdout + r.stderr


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "--build":
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.realpath(sys.argv[2])
    failures = 0
    with tempfile.TemporaryDirectory(prefix="talmo-refusals-") as tmp:
        table = cases(build, tmp)
        for name, command, env, code, texts in table:
            rc, out = run_case(command, env, tmp)
            # Exit codes: 1 for a plain failure, but a configure's 1 and a
            # failing test program's 1 are the same to us; ctest says 8.
            wrong = []
            if rc != code:
                wrong.append("exit %d, expected %d" % (rc, code))
            for t in texts:
                if t not in out:
                    wrong.append("no '%s' in the output" % t)
            if wrong:
                failures += 1
                print("FAIL %s: %s\n--- output ---\n%s\n---" % (name, "; ".join(wrong), out[-3000:]))
            else:
                print("ok   %s" % name)
        print("%d passed, %d failed" % (len(table) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
