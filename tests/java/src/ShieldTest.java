import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The shield against code that Ruby loads and Ruby code through Fiddle, each scenario in a JVM of its own. */
class ShieldTest {
    static ChildJvm.Result run(List<String> jvmOptions, String... args) throws Exception {
        return run(jvmOptions, Map.of(), args);
    }

    static ChildJvm.Result run(List<String> jvmOptions, Map<String, String> env, String... args) throws Exception {
        List<String> options = new ArrayList<>(jvmOptions);
        options.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        for (String fixture : List.of(ShieldScenarios.ENTRY_POINTS, ShieldScenarios.RUNPATH_OUTER, ShieldScenarios.CONSTRUCTOR_CALLER,
                ChildJvm.SIGNAL_CALLER, ShieldScenarios.NEXT_CALLER, ShieldScenarios.NEXT_OTHER, ShieldScenarios.CLAIM_SQUATTER)) {
            options.add("-D" + fixture + "=" + System.getProperty(fixture));
        }
        return ChildJvm.run(ChildJvm.launch(ChildJvm.java(), ChildJvm.fixture("eval"), options, env,
                ChildJvm.CLASSPATH, "ShieldScenarios", args));
    }

    // Every entry point that sets a disposition, from code Ruby loads and
    // from Ruby code through Fiddle, and libc's system(): each reports
    // success and the kernel's view of the JVM's SIGINT and SIGQUIT,
    // handlers and flags, stays as it was, also while system's child runs;
    // also where libjsig (the JDK's signal chaining) interposes on libc's
    // entry points.
    @ParameterizedTest
    @CsvSource({"plain", "libjsig"})
    void noEntryPointChangesTheJvmsSignals(String chaining) throws Exception {
        Map<String, String> env = ChildJvm.signalChaining(chaining);
        ChildJvm.Result result = run(List.of(), env, "entry-points").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        String started = result.line("started");
        for (String how : ShieldScenarios.CHANGES) {
            assertEquals("0 | " + started, result.line(how + " from loaded code"), result.output());
        }
        for (String call : ShieldScenarios.FIDDLE_CALLS) {
            String how = call.substring(0, call.indexOf(' '));
            assertEquals("0 | " + started, result.line(how + " through fiddle"), result.output());
        }
        for (String[] way : ShieldScenarios.LOADER_WAYS) {
            assertEquals("0 | " + started, result.line(way[0]), result.output());
        }
        String kernelOnly = started.substring(0, started.indexOf(" INT flags"));
        for (String label : List.of("system from loaded code", "system through fiddle", "__libc_system through fiddle")) {
            assertEquals("0 | " + kernelOnly + " | " + started, result.line(label), result.output());
        }
        assertEquals(result.line("before"), result.line("stopped").replaceAll("flags [0-9a-f]+", "flags -"),
                result.output());
    }

    // callcc stays off whatever way Ruby code loads the extension that
    // defines it, or calls the interpreter's entry point behind it.
    @Test
    void noWayBringsBackCallcc() throws Exception {
        ChildJvm.Result result = run(List.of(), "callcc").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        for (String way : ShieldScenarios.CALLCC_WAYS) {
            String seen = result.line(way);
            assertEquals("NotImplementedError NoMethodError nil", seen.substring(seen.indexOf(" | ") + 3), result.output());
            assertFalse(seen.startsWith("RubyException"), result.output());
        }
        result.assertOutput("stop: true");
    }

    // Two copies of the library (class loaders of their own over the jar)
    // starting at the same moment, or one starting while the other stops:
    // exactly one copy ever initialises Ruby; the other is refused.
    @ParameterizedTest(name = "{0}, run {1}")
    @CsvSource({"starting, 1", "starting, 2", "starting, 3", "starting, 4", "stopping, 1", "stopping, 2"})
    void twoCopiesNeverBothStartRuby(String race, int run, @TempDir Path tmp) throws Exception {
        Path empty = Files.createDirectory(tmp.resolve("empty"));
        ChildJvm.Result result = ChildJvm.run(ChildJvm.launch(ChildJvm.java(), ChildJvm.fixture("eval"),
                List.of("-Djava.library.path=" + empty, "-Djava.io.tmpdir=" + tmp, "-XX:ErrorFile=" + tmp + "/hs_err_%p.log"), Map.of(), ChildJvm.CLASSPATH,
                "ShieldScenarios", "copies-at-once", race)).assertClean();
        assertEquals(0, result.exitCode(), result.output());
        List<String> seen = List.of(result.line("first"), result.line("second"));
        // A refused copy says why (on standard error, which the JVM's own
        // warnings may interleave).
        if (seen.contains("start false")) assertTrue(result.output().contains(REFUSED_COPY), result.output());
        if (race.equals("stopping")) {
            result.assertOutput("first start: true");
            assertEquals(List.of("stop true", "start false"), seen, result.output());
        } else {
            assertTrue(seen.contains("start true") && (seen.contains("start false")
                    || seen.stream().anyMatch(s -> s.startsWith("start java.lang.IllegalStateException"))),
                    result.output());
        }
    }

    /** What plain ruby prints for code: the control for what Ruby answers embedded. */
    static String plainRuby(String code) throws Exception {
        Process plain = new ProcessBuilder("ruby", "-e", "puts begin; " + code + "; end").redirectErrorStream(true).start();
        String plainly = new String(plain.getInputStream().readAllBytes()).trim();
        assertEquals(0, plain.waitFor(), plainly);
        return plainly;
    }

    // A child of the JVM's that nobody reaps, beside one of Ruby's: Ruby's
    // Process.wait returns Ruby's, and its thread sleeps meanwhile. Before,
    // on 3.3 and later, which wait for any child with a blocking call (3.1
    // waits for SIGCHLD), it woke every millisecond: 900 times and more.
    @Test
    void rubysWaitSleepsBesideAChildThatNobodyReaps() throws Exception {
        ChildJvm.Result result = run(List.of(), "wait-beside-a-zombie").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        String[] waited = result.line("waited").split(" ");
        assertEquals("true 0", waited[0] + " " + waited[1], result.output());
        assertTrue(Integer.parseInt(waited[2]) < 200, result.output());
    }

    // The copy that started Ruby keeps the claim for good: a start of its
    // own refused after stop hands the process to no other copy.
    @Test
    void theCopyThatStartedRubyKeepsTheClaim(@TempDir Path tmp) throws Exception {
        Path empty = Files.createDirectory(tmp.resolve("empty"));
        ChildJvm.Result result = run(List.of("-Djava.library.path=" + empty, "-Djava.io.tmpdir=" + tmp),
                "copy-after-restart").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        assertEquals("true true false", result.line("first"), result.output());
        assertEquals("false", result.line("second"), result.output());
        assertTrue(result.output().contains(REFUSED_COPY), result.output());
    }

    static final String REFUSED_COPY = "sample.vantrel: Ruby not started: another copy of the library in this process"
            + " (another file or class loader) starts Ruby";

    // The claim is nothing that another process can take: a process of this
    // user or of nobody that first binds the abstract socket name a claim of
    // this JVM's would have leaves start() as it is.
    @ParameterizedTest
    @CsvSource({"same", "nobody"})
    void noOtherProcessCanTakeTheClaim(String user) throws Exception {
        ChildJvm.Result result = run(List.of(), "squatted", user).assertClean();
        assertEquals(0, result.exitCode(), result.output());
        assertTrue(result.line("squatter").startsWith("bound as uid " + (user.equals("nobody") ? "65534" : "")), result.output());
        result.assertOutput("start: true, hello start: true").assertOutput("answers: yes")
                .assertOutput("squatter still there: true").assertOutput("squatter exit: 0");
    }

    // A file that is no Ruby library, whose constructor ignores SIGINT and
    // SIGTERM and blocks SIGUSR2 on the loading thread: start() refuses it,
    // saying why, and the dispositions and the mask are as they were.
    @Test
    void aRefusedLibrarysConstructorLeavesNothingChanged() throws Exception {
        ChildJvm.Result result = run(List.of("-Dsample.vantrel.ruby=" + System.getProperty(ShieldScenarios.CONSTRUCTOR_CALLER)),
                "refused-load").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("start: false");
        assertTrue(result.output().contains("sample.vantrel: Ruby not started: "), result.output());
        assertEquals(result.line("before"), result.line("after"), result.output());
    }

    // An extension-like library's lookups after itself and in the default
    // scope, once Fiddle loaded another library that defines the same names,
    // find what they find under plain ruby: its dependency's and libc's
    // definitions, never the later library's, and nothing of this library's
    // own; Fiddle's default handle finds the interpreter's.
    @Test
    void lookupsAfterTheCallerAndInTheDefaultScopeAnswerAsUnderPlainRuby() throws Exception {
        String code = ShieldScenarios.LOOKUPS.replace("CALLER", System.getProperty(ShieldScenarios.NEXT_CALLER))
                .replace("OTHER", System.getProperty(ShieldScenarios.NEXT_OTHER));
        String plainly = plainRuby(code);
        assertEquals("1 pid null 2 pid 3 null found found", plainly);
        ChildJvm.Result result = run(List.of(), "lookups").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        assertEquals(plainly, result.line("looked up"), result.output());
    }

    // A library with RUNPATH $ORIGIN/sub that Ruby code opens finds its own
    // library there, by name and by $ORIGIN, and Fiddle finds what it needs
    // by name, as under plain ruby.
    @Test
    void aLibraryRubyOpensFindsItsOwnAsUnderPlainRuby() throws Exception {
        String code = ShieldScenarios.RUNPATH_OPENS.replace("OUTER", System.getProperty(ShieldScenarios.RUNPATH_OUTER));
        String plainly = plainRuby(code);
        assertEquals("[1, 1, 1, 1]", plainly);
        ChildJvm.Result result = run(List.of(), "runpath").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        assertEquals(plainly, result.line("opened"), result.output());
    }

    // While Ruby code loads libraries, a Java thread loads others: every one
    // of Ruby's is shielded, none of Java's.
    @Test
    void onlyWhatRubyLoadsIsShielded(@TempDir Path copies) throws Exception {
        ChildJvm.Result result = run(List.of(), "java-loads-meanwhile", copies.toString()).assertClean();
        assertEquals(0, result.exitCode(), result.output());
        assertEquals("0", result.line("java's rebound"), result.output());
        assertEquals("0", result.line("ruby's not rebound"), result.output());
    }
}
