import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;

/** java -jar sample.vantrel.jar, as a user runs it, in this run's JVM (scripts/matrix.sh: each JVM). */
class DiagnosisTest {
    private static final String JAR = System.getProperty("vantrel.jar");
    private static final Pattern CHOSEN = Pattern.compile("chooses: (\\S+) \\(Ruby (\\S+), series (\\S+)\\), (.*)");

    private static ChildJvm.Result diagnose(String... options) throws Exception {
        return ChildJvm.run(ChildJvm.launchJar(ChildJvm.java(), ChildJvm.fixture("eval"), List.of(options), JAR))
                .assertClean();
    }

    // The lines between the heading and "chooses: ", on standard output:
    // the JVM's report on standard error has indented lines too.
    private static List<String> candidateLines(ChildJvm.Result result) {
        List<String> lines = result.output().lines().collect(Collectors.toList());
        int heading = lines.indexOf(lines.stream().filter(l -> l.startsWith("interpreter librar")).findFirst()
                .orElseThrow(() -> new AssertionError(result.output())));
        int chosen = lines.indexOf(lines.stream().filter(l -> l.startsWith("chooses: ")).findFirst()
                .orElseThrow(() -> new AssertionError(result.output())));
        return lines.subList(heading + 1, chosen);
    }

    private static List<String> candidates(ChildJvm.Result result) {
        return candidateLines(result).stream().map(l -> l.substring(2, l.indexOf(": "))).collect(Collectors.toList());
    }

    @Test
    void withRubyItSaysWhatItFindsAndChoosesAndStartsIt() throws Exception {
        ChildJvm.Result result = diagnose();
        assertEquals(0, result.exitCode(), result.output());
        String platform = "linux-" + System.getProperty("vantrel.arch", "x86_64");
        result.assertOutput("sample.vantrel " + System.getProperty("vantrel.version") + " for " + platform);
        assertTrue(result.line("library").endsWith(", from the jar"), result.output());
        assertTrue(List.of(result.line("the jar carries natives for").split(", ")).contains(platform), result.output());
        result.line("JVM");
        // Granted by the jar's manifest where the JVM restricts it (from Java 22 on).
        assertEquals(ChildJvm.feature() >= 22 ? "granted" : "not restricted by this JVM", result.line("native access"),
                result.output());
        Matcher chosen = CHOSEN.matcher(result.output().lines().filter(l -> l.startsWith("chooses: ")).findFirst()
                .orElseThrow(() -> new AssertionError(result.output())));
        assertTrue(chosen.matches(), result.output());
        String named = System.getProperty(ChildJvm.RUBY);
        if (named == null) {
            // Every name of the default choice, newest series first; the one chosen is the first it reads.
            assertEquals(List.of("libruby-3.4.so.3.4", "libruby.so.3.4", "libruby-3.3.so.3.3", "libruby.so.3.3",
                    "libruby-3.2.so.3.2", "libruby.so.3.2", "libruby-3.1.so.3.1", "libruby.so.3.1"),
                    candidates(result), result.output());
            assertEquals("the newest series installed that it reads", chosen.group(4), result.output());
            String firstRead = candidateLines(result).stream().filter(l -> l.endsWith(": read")).findFirst()
                    .orElseThrow();
            assertTrue(firstRead.startsWith("  " + chosen.group(1) + ": "), result.output());
        } else {
            assertEquals(named, candidates(result).get(0), result.output());
            assertEquals(List.of(named, "named by sample.vantrel.ruby"), List.of(chosen.group(1), chosen.group(4)),
                    result.output());
        }
        assertTrue(result.line("started").startsWith("Ruby " + chosen.group(2) + " (series " + chosen.group(3) + ") from /"),
                result.output());
    }

    @Test
    void withNoRubyToStartItSaysWhyAndFails() throws Exception {
        String missing = "/nonexistent/libruby.so.3.3";
        ChildJvm.Result result = diagnose("-D" + ChildJvm.RUBY + "=" + missing);
        assertEquals(1, result.exitCode(), result.output());
        assertTrue(result.line("  " + missing).startsWith("cannot open: "), result.output());
        result.assertOutput("chooses: none");
        String why = result.line("Ruby not started");
        assertTrue(why.startsWith("cannot open " + missing + ": "), result.output());
        assertTrue(result.output().contains("sample.vantrel: Ruby not started: " + why + "\n"), result.output());
        // The JVM's logging, as configured by default, prints it too.
        result.assertOutput("INFO: Ruby not started: " + why);
        assertTrue(result.output().lines().noneMatch(l -> l.startsWith("started: ")), result.output());
    }
}
