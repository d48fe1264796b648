import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Interpreter start and stop, each scenario in a JVM of its own. */
class LifecycleTest {
    private static final String NOT_STARTED =
            "java.lang.IllegalStateException: the Ruby interpreter is not started: call JNIRubyService.start() first";
    private static final String SERVICE_NOT_STARTED =
            "java.lang.IllegalStateException: the HelloService is not started: call JNIHelloService.start() first";

    @Test
    void startStopStartNeverRevivesAFinalisedInterpreter() throws Exception {
        ChildJvm.run(ChildJvm.fixture("eval"), "restart").assertClean()
                .assertOutput("stop before start: false")
                .assertOutput("start: true")
                .assertOutput("start again: true")
                .assertOutput("answer: still working")
                .assertOutput("stop: true")
                .assertOutput("stop again: false")
                .assertOutput("hello after stop: " + NOT_STARTED)
                .assertOutput("restart: false")
                .assertOutput("hello after restart: " + NOT_STARTED);
    }

    // Once per process holds whichever file the first life came from: here
    // the run's Ruby copied with a soname of its own and opened by path.
    // After stop the run's own choice (the default, or the cell's named
    // Ruby, another file) would initialise a second interpreter.
    @Test
    void aLifeFromALibraryWithASonameOfItsOwnIsTheOnlyOne(@TempDir Path dir) throws Exception {
        String series = System.getProperty("vantrel.rubySeries");
        String soname = "libruby-" + series + ".so." + series;
        byte[] library = Files.readAllBytes(Path.of("/usr/lib/x86_64-linux-gnu", soname));
        String own = "libruby-own.so." + series;  // as long as the soname, which it replaces
        Path copy = dir.resolve(own);
        Files.write(copy, replaceAll(library, (soname + "\0").getBytes(StandardCharsets.US_ASCII),
                (own + "\0").getBytes(StandardCharsets.US_ASCII)));
        ChildJvm.Result result = ChildJvm.run(ChildJvm.start(ChildJvm.fixture("eval"), List.of(), Map.of(),
                "own-soname-then-default", copy.toString())).assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("first start: true, hello start: true").assertOutput("stop: true")
                .assertOutput("second start: false").assertOutput("mapped: " + copy);
        // Within a line: -Xcheck:jni's report of the handlers, on the same
        // stream, is written in pieces.
        assertTrue(result.output().contains("sample.vantrel: Ruby not started: " + copy
                + " holds an interpreter that this process initialised before; Ruby starts once per process\n"),
                result.output());
        assertEquals(1, result.output().lines().filter(l -> l.startsWith("mapped: ")).count(), result.output());
    }

    private static byte[] replaceAll(byte[] bytes, byte[] from, byte[] to) {
        int count = 0;
        for (int i = 0; i + from.length <= bytes.length; i++) {
            if (Arrays.equals(bytes, i, i + from.length, from, 0, from.length)) {
                System.arraycopy(to, 0, bytes, i, to.length);
                count++;
            }
        }
        assertEquals(1, count, "the soname's occurrences");
        return bytes;
    }

    @Test
    void everyCallBeforeItsStartIsRefusedAndChangesNothing() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("eval"), "not-started").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("fail: returned")
                .assertOutput("hello start: " + NOT_STARTED)
                .assertOutput("hello stop: " + NOT_STARTED)
                .assertOutput("hello fail: " + NOT_STARTED)
                .assertOutput("helloJNI: " + NOT_STARTED)
                .assertOutput("start: true")
                .assertOutput("hello stop: " + SERVICE_NOT_STARTED)
                .assertOutput("hello fail: " + SERVICE_NOT_STARTED)
                .assertOutput("helloJNI: " + SERVICE_NOT_STARTED)
                .assertOutput("hello start: true");
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "empty      | RubyException: LoadError: cannot load such file -- HelloService.rb",
        "noconstant | RubyException: NameError: uninitialized constant HelloService",
    })
    void aServiceThatCannotStartIsReportedAndTheInterpreterStaysUsable(String dir, String expected,
            @TempDir Path empty) throws Exception {
        Path where = dir.equals("empty") ? empty : ChildJvm.fixture(dir);
        ChildJvm.Result result = ChildJvm.run(where, "hello-start").assertClean();
        assertTrue(result.output().contains("hello start: " + expected), result.output());
        result.assertOutput("helloJNI: " + SERVICE_NOT_STARTED).assertOutput("stop: true");
    }

    // SIGINT while started, null checks and collections around start and
    // stop, and a service only the library holds under GC.stress differ by
    // architecture: ArchitectureTest runs them, on every one.
    @Test
    void sigintAfterStopEndsTheJvmThroughItsShutdownHooks() throws Exception {
        ChildJvm.interrupted(ChildJvm.start(ChildJvm.fixture("eval"), List.of(), Map.of(), "sigint-after-stop"));
    }

    // Marshal, inspect and the like recurse in C without a Ruby method call;
    // on every stack Ruby runs on, the overflow is Ruby's SystemStackError.
    // Also where libjsig (the JDK's signal chaining) interposes on sigaction.
    @ParameterizedTest
    @CsvSource({"plain", "libjsig"})
    void recursionInCCodeIsASystemStackErrorOnEveryRubyStack(String chaining) throws Exception {
        Map<String, String> env = ChildJvm.signalChaining(chaining);
        ChildJvm.Result result = ChildJvm.run(ChildJvm.start(ChildJvm.fixture("eval"),
                List.of("-Xss1m"), env, "c-recursion")).assertClean();
        assertEquals(0, result.exitCode(), result.output());
        assertEquals(6, result.output().lines()
                .filter(l -> l.endsWith(": RubyException: SystemStackError: stack level too deep")).count(),
                result.output());
        assertEquals(6, result.output().lines().filter("usable: yes"::equals).count(), result.output());
        result.assertOutput("java overflow: java.lang.StackOverflowError: null").assertOutput("stop: true");
        assertTrue(result.output().contains("null field after stop: java.lang.NullPointerException"), result.output());
    }

    // A real crash inside Ruby still gets the JVM's crash report.
    @Test
    void aCrashInRubyCodeGetsTheJvmsErrorReport(@TempDir Path reports) throws Exception {
        Path report = reports.resolve("hs_err.log");
        List<String> options = new ArrayList<>(ChildJvm.NO_CORE_DUMP);
        options.add("-XX:ErrorFile=" + report);
        ChildJvm.Result result = ChildJvm.run(ChildJvm.start(ChildJvm.fixture("eval"), options, Map.of(), "crash-in-ruby"));
        assertTrue(result.output().contains("A fatal error has been detected by the Java Runtime Environment"),
                result.output());
        assertTrue(result.output().contains("SIGSEGV"), result.output());
        assertFalse(result.output().contains("survived"), result.output());
        assertFalse(result.output().contains("[BUG]"), result.output());
        assertTrue(Files.readString(report).contains("siginfo: si_signo: 11 (SIGSEGV)"));
    }

    @Test
    void threadsAfterTheOwnerHasEndedAreAllRefused() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("eval"), "owner-ended").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("start: true, hello start: true").assertOutput("refused: 150");
    }

    // The library loaded again by a new class loader, after the first was
    // collected: the interpreter is never initialised a second time.
    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "reload-started | true",
        "reload-stopped | false",
    })
    void aNewClassLoaderNeverInitialisesRubyTwice(String scenario, String secondStart) throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("eval"), scenario).assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("first start: true").assertOutput("second start: " + secondStart);
        assertTrue(result.output().contains("null field: java.lang.NullPointerException"), result.output());
    }

    private static ChildJvm.Result runAs(String user, Path staging, String scenario) throws Exception {
        return ChildJvm.run(user.equals("root")
                ? ChildJvm.start(ChildJvm.fixture("eval"), List.of(), Map.of(), scenario)
                : ChildJvm.startUnprivileged(staging, ChildJvm.fixture("eval"), List.of(), scenario));
    }

    private static long signalMask(String view, String field) {
        for (String part : view.split(" (?=Sig)")) {
            if (part.startsWith(field + ": ")) return Long.parseUnsignedLong(part.substring(field.length() + 2), 16);
        }
        throw new AssertionError("no " + field + " in " + view);
    }

    private static String view(ChildJvm.Result result, String label) {
        return result.output().lines().filter(l -> l.startsWith(label + ": ")).findFirst()
                .orElseThrow(() -> new AssertionError("no " + label + " in:\n" + result.output()))
                .substring(label.length() + 2);
    }

    // The kernel's own view: while Ruby runs, the process catches what it
    // caught before and Ruby's two signals (SIGCHLD, SIGVTALRM) and ignores
    // nothing new, through Ruby's children (vforked when unprivileged),
    // Fiddle calling libc's signal() and a library Ruby loads calling it
    // itself; after stop, all is as before.
    @ParameterizedTest
    @CsvSource({"root", "nobody"})
    void theKernelSeesTheJvmsSignalsKept(String user, @TempDir Path staging) throws Exception {
        ChildJvm.Result result = runAs(user, staging, "kernel-signals").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        String before = view(result, "before");
        long rubysOwn = (1L << (17 - 1)) | (1L << (26 - 1));
        assertEquals(signalMask(before, "SigCgt") | rubysOwn, signalMask(view(result, "started"), "SigCgt"), result.output());
        assertEquals(signalMask(before, "SigIgn"), signalMask(view(result, "started"), "SigIgn"), result.output());
        result.assertOutput("loaded code: 0");
        for (String label : List.of("after children", "after fiddle", "after loaded code", "after traps")) {
            assertEquals(view(result, "started"), view(result, label), label + "\n" + result.output());
        }
        assertEquals(before, view(result, "stopped"), result.output());
        // What a child that Ruby starts is given, as from plain Ruby: nothing
        // blocked, and ignored only what the JVM inherited ignored.
        result.assertOutput("exec'd child: SigBlk: 0000000000000000 SigIgn: "
                + String.format("%016x", signalMask(before, "SigIgn")));
    }

    // A signal that neither the JVM nor Ruby code asked for keeps its
    // default action; without the JVM's handlers (-Xrs) that includes the
    // shutdown signals.
    @ParameterizedTest(name = "SIG{0} {1}")
    @CsvSource(delimiter = '|', value = {
        "USR1 |      | 138",
        "ALRM |      | 142",
        "TERM | -Xrs | 143",
        "INT  | -Xrs | 130",
        "HUP  | -Xrs | 129",
    })
    void aSignalNobodyAskedForKeepsItsDefaultAction(String signal, String option, int exitCode) throws Exception {
        Process child = ChildJvm.start(ChildJvm.fixture("eval"), option == null ? List.of() : List.of(option),
                Map.of(), "idle");
        ChildJvm.drain(child.getErrorStream());
        BufferedReader out = new BufferedReader(new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8));
        String seen = ChildJvm.untilReady(out);
        assertEquals(0, new ProcessBuilder("kill", "-" + signal, Long.toString(child.pid())).start().waitFor());
        assertTrue(child.waitFor(30, TimeUnit.SECONDS), seen);
        assertEquals(exitCode, child.exitValue(), seen);
    }

    // A signal that Ruby code traps, and that the JVM does not handle, goes to Ruby.
    @ParameterizedTest(name = "SIG{0} {1}")
    @CsvSource(delimiter = '|', value = {
        "USR1 |      ",
        "TERM | -Xrs ",
    })
    void aSignalRubyCodeTrapsGoesToRuby(String signal, String option) throws Exception {
        Process child = ChildJvm.start(ChildJvm.fixture("eval"), option == null ? List.of() : List.of(option),
                Map.of(), "ruby-trap", signal);
        CompletableFuture<String> errors = ChildJvm.drain(child.getErrorStream());
        BufferedReader out = new BufferedReader(new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8));
        StringBuilder seen = new StringBuilder(ChildJvm.untilReady(out));
        assertEquals(0, new ProcessBuilder("kill", "-" + signal, Long.toString(child.pid())).start().waitFor());
        for (String line; (line = out.readLine()) != null; ) seen.append(line).append('\n');
        assertTrue(child.waitFor(30, TimeUnit.SECONDS));
        assertEquals(0, child.exitValue(), seen + errors.get());
        assertTrue(seen.toString().contains("ruby got SIG" + signal), seen.toString());
    }

    // Ruby signalling its own process with a JVM-owned signal reaches the
    // JVM; Ruby's trap on it never runs.
    @Test
    void rubyKillingItsOwnProcessReachesTheJvm() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("eval"), "self-kill");
        assertEquals(143, result.exitCode(), result.output());
        assertTrue(result.output().contains("shutdown hook ran"), result.output());
        assertFalse(result.output().contains("ruby trap ran"), result.output());
        assertFalse(result.output().contains("not ended"), result.output());
    }

    // A child that Ruby forks has no JVM threads to take the JVM's signals:
    // it gets plain ruby's, its trap where Ruby code set one, and a signal
    // ends it as it ends plain ruby's child.
    @Test
    void aForkedChildTakesSignalsAsPlainRubysChildDoes() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("eval"), "forked-child-signals").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        for (String[] row : new String[][] {{"TERM", "15"}, {"INT", "2"}, {"HUP", "1"}, {"USR2", "12"}}) {
            result.assertOutput(row[0] + " sent: [true, " + row[1] + "]");
        }
        result.assertOutput("TERM itself: [true, 15, nil]").assertOutput("TERM trapped: [nil, 7]").assertOutput("after: ran, stop: true");
    }

    // Ruby waiting for "any child" gets only its own; Java's statuses stay Java's.
    @ParameterizedTest
    @CsvSource({"root", "nobody"})
    void waitingForAnyChildNeverTakesJavasChildren(String user, @TempDir Path staging) throws Exception {
        ChildJvm.Result result = runAs(user, staging, "wait-any").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("ruby right: 20, java right: 20")
                .assertOutput("wait2 without children: RubyException: Errno::ECHILD: No child processes")
                .assertOutput("waitall without children: []")
                .assertOutput("java after: 7");
    }

    // Ruby asking for its children to be reaped unseen (trap('CHLD',
    // 'IGNORE'), which 3.3 and later pass on as SIG_IGN, or libc's signal or
    // SA_NOCLDWAIT through Fiddle) leaves Java's children their statuses,
    // and Ruby sees of its own what plain ruby of the series sees. 3.1's
    // own waits never end after a real SIG_IGN, in plain ruby too.
    @ParameterizedTest
    @CsvSource({"trap, root", "trap, nobody", "signal, root", "signal, nobody", "nocldwait, root"})
    void childrenRubyHasReapedUnseenLeaveJavasTheirStatuses(String way, String user, @TempDir Path staging)
            throws Exception {
        assumeTrue(way.equals("trap") || !System.getProperty("vantrel.rubySeries").equals("3.1"), "3.1 hangs as plain ruby");
        ChildJvm.Result result = ChildJvm.run(user.equals("root")
                ? ChildJvm.start(ChildJvm.fixture("eval"), List.of(), Map.of(), "children-unseen", way)
                : ChildJvm.startUnprivileged(staging, ChildJvm.fixture("eval"), List.of(), "children-unseen", way))
                .assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("asked: yes").assertOutput("java child: 3").assertOutput("java child during: 6")
                .assertOutput("stop: true");
        Process plain = new ProcessBuilder(result.line("ruby"), "-I", ChildJvm.fixture("eval").toString(),
                "-r", "children_unseen", "-e", "puts ChildrenUnseen.report(ChildrenUnseen.ignore('" + way + "'))")
                .redirectErrorStream(true).start();
        if (!plain.waitFor(60, TimeUnit.SECONDS)) plain.destroyForcibly();
        String expected = new String(plain.getInputStream().readAllBytes(), StandardCharsets.UTF_8).strip();
        assertEquals(0, plain.waitFor(), expected);
        assertEquals(expected, result.line("ruby saw"), result.output());
    }

    // Ruby's children past what the library records of them are refused
    // (Errno::ENOMEM from fork, Errno::EAGAIN from a vforked child's exec),
    // never started unrecorded where no wait would find them.
    @ParameterizedTest
    @CsvSource({"root", "nobody"})
    void moreChildrenThanRecordedAreRefusedNotLost(String user, @TempDir Path staging) throws Exception {
        ChildJvm.Result result = runAs(user, staging, "many-children").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("children: 4100 tried, every one started reaped").assertOutput("more: true");
    }

    // Nothing another thread can see changes while Ruby starts: the stack
    // limit its children inherit, and environ.
    @ParameterizedTest
    @CsvSource({"root", "nobody"})
    void startChangesNoProcessWideState(String user, @TempDir Path staging) throws Exception {
        ChildJvm.Result result = runAs(user, staging, "start-window").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("unlimited seen: 0").assertOutput("environ: the original").assertOutput("title: renamed");
    }

    // Ruby's output is written as it is made, so the JVM exiting without
    // stopping Ruby loses none of it.
    @Test
    void rubysOutputSurvivesTheJvmExitingWithoutStop() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("eval"), "unflushed").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        assertTrue(result.output().contains("written by Ruby"), result.output());
        assertTrue(result.output().contains("and to stderr"), result.output());
    }

    @Test
    void twoThreadsStartingAtOnceGiveOneInterpreterAndOneRefusal() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("eval"), "concurrent-start").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("start: java.lang.IllegalStateException: the Ruby interpreter belongs to the Java thread "
                + "that started it: call it from that thread")
                .assertOutput("start: true, then stop: true");
    }

    @Test
    void aJavaSignalHandlerInstalledWhileRubyRunsSurvivesStop() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("eval"), "java-signal-handler").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        // HotSpot 8 refuses a Java handler for SIGUSR1, whatever the library does; the scenario takes SIGALRM there.
        boolean hotSpot8 = result.output().lines().anyMatch(line -> line.startsWith("jvm: 1.8."));
        assertEquals(hotSpot8, result.output().lines().anyMatch("USR1 refused: Signal already used by VM or OS: SIGUSR1"::equals),
                result.output());
        String signal = hotSpot8 ? "SIGALRM" : "SIGUSR1";
        assertEquals(2, result.output().lines().filter(("handled " + signal)::equals).count(), result.output());
        result.assertOutput("stop: true").assertOutput("survived");
    }

    @Test
    void rubyAndJavaBothRunChildProcessesInEitherOrder() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("eval"), "java-process-then-ruby-process").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("java child: 3").assertOutput("ruby system: true").assertOutput("ruby backticks: hi")
                .assertOutput("stop: true").assertOutput("java child after stop: 4");
    }

    @Test
    void rubyThreadsDoNotOutliveStop() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("eval"), "thread-then-stop").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("timeout: from a thread").assertOutput("stop: true").assertOutput("survived");
    }

    // stop() ends Ruby's threads as plain ruby does at exit: after Ruby
    // code's at_exit handlers (a worker they join is still there), each
    // killed and waited for, also one inside a C call that Ruby can't
    // interrupt and one that an at_exit handler started; none is left to
    // wake into a finalised interpreter.
    @Test
    void stopWaitsForEveryRubyThreadAsPlainRubyDoesAtExit(@TempDir Path dir) throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.start(ChildJvm.fixture("eval"), List.of(), Map.of(),
                "stop-waits-for-threads", dir.toString())).assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("stop: true").assertOutput("stuck ended before stop returned: true")
                .assertOutput("worked ended before stop returned: true")
                .assertOutput("late ended before stop returned: true").assertOutput("stuck thread after stop: gone");
    }

    @Test
    void aMillionExchangesLeaveResidentMemoryFlat() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.start(ChildJvm.fixture("eval"),
                List.of("-Xms64m", "-Xmx64m", "-XX:+AlwaysPreTouch"), Map.of(), "memory")).assertClean();
        String line = result.output().lines().filter(l -> l.startsWith("resident growth KiB: ")).findFirst()
                .orElseThrow(() -> new AssertionError(result.output()));
        long growth = Long.parseLong(line.substring("resident growth KiB: ".length()));
        assertTrue(growth < 8 * 1024, "resident memory grew by " + growth + " KiB");
    }

    @Test
    void resultsTooLargeForJavaGiveOutOfMemoryErrorAndRubyStaysUsable() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.start(ChildJvm.fixture("eval"),
                List.of("-Xmx128m"), Map.of(), "out-of-memory")).assertClean();
        assertTrue(result.output().contains("larger than the heap: java.lang.OutOfMemoryError"), result.output());
        assertTrue(result.output().contains(
                "longer than an array: java.lang.OutOfMemoryError: a String of 2147483648 bytes does not fit in a Java array"),
                result.output());
        assertEquals(2, result.output().lines().filter("usable: yes"::equals).count(), result.output());
    }
}
