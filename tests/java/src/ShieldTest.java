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
                ChildJvm.SIGNAL_CALLER)) {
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
        if (race.equals("stopping")) {
            result.assertOutput("first start: true");
            assertEquals(List.of("stop true", "start false"), seen, result.output());
        } else {
            assertTrue(seen.contains("start true") && (seen.contains("start false")
                    || seen.stream().anyMatch(s -> s.startsWith("start java.lang.IllegalStateException"))),
                    result.output());
        }
    }

    // A library with RUNPATH $ORIGIN/sub that Ruby code opens finds its own
    // library there, by name and by $ORIGIN, and Fiddle finds what it needs
    // by name, as under plain ruby.
    @Test
    void aLibraryRubyOpensFindsItsOwnAsUnderPlainRuby() throws Exception {
        String code = ShieldScenarios.RUNPATH_OPENS.replace("OUTER", System.getProperty(ShieldScenarios.RUNPATH_OUTER));
        Process plain = new ProcessBuilder("ruby", "-e", "puts begin; " + code + "; end").redirectErrorStream(true).start();
        String plainly = new String(plain.getInputStream().readAllBytes()).trim();
        assertEquals(0, plain.waitFor(), plainly);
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
