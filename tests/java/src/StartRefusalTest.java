import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.stream.Collectors;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Every way a start is refused: the one reason reaches Java, through the API
 * where start returns false and as RubyThread's exception where it throws,
 * and the JVM's logging; the same text as the line on standard error. Each
 * in a JVM of its own.
 */
class StartRefusalTest {
    private static final String FAKES = System.getProperty("vantrel.fakeRubies");
    private static final String LINE = "sample.vantrel: Ruby not started: ";

    @TempDir
    Path tmp;

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "unknown series      | FAKES/libfake_ruby_4_0.so      | bridge        | libfake_ruby_4_0.so is Ruby 4.0.0, a series this library does not read (it reads Ruby 3.4, 3.3, 3.2 and 3.1)",
        "not a Ruby          | libm.so.6                      | bridge        | libm.so.6 is not a Ruby interpreter library (it exports no ruby_version)",
        "cannot open         | /nonexistent/libruby.so.3.4    | rubythread    | cannot open /nonexistent/libruby.so.3.4: ",
        "missing entry point | FAKES/libfake_ruby_incomplete.so | bridge      | libfake_ruby_incomplete.so (Ruby 3.3) lacks the entry point rb_intern",
        "an executable       | JAVA                           | bridge        | : cannot dynamically load position-independent executable; it is a program, not an interpreter library: name its shared library (lib/libruby.so.X.Y) with -Dsample.vantrel.ruby=<file>; where it has none, Ruby must be built with --enable-shared",
        "a Ruby program      | TMP/prefix/bin/ruby            | rubythread    | ; it is a program, not an interpreter library: name its library with -Dsample.vantrel.ruby=TMP/prefix/lib/libruby.so.3.3",
        "a static library    | TMP/prefix/lib/libruby-static.a | rubythread   | ; it is a static library: Ruby must be built with --enable-shared to be embedded (rbenv and ruby-build: RUBY_CONFIGURE_OPTS=--enable-shared), then name its shared library (lib/libruby.so.X.Y) with -Dsample.vantrel.ruby=<file>",
        "a folder without    | TMP/static                     | bridge        | ; it is a folder with no shared interpreter library in lib/: Ruby must be built with --enable-shared",
        "initialised before  |                                | restart       | holds an interpreter that this process initialised before; Ruby starts once per process",
        "a claim held        |                                | second-loader | another copy of the library in this process (another file or class loader) starts Ruby",
    })
    void theOneReasonReachesJavaAndItsLogging(String refusal, String ruby, String api, String why) throws Exception {
        // A Ruby built from source without --enable-shared, and one with.
        Path prefix = Files.createDirectories(tmp.resolve("prefix/lib"));
        Files.createDirectories(tmp.resolve("prefix/bin"));
        Files.copy(Path.of(System.getProperty("java.home"), "bin", "java"), tmp.resolve("prefix/bin/ruby"));
        Files.copy(Path.of(FAKES, "libfake_ruby_3_3.so"), prefix.resolve("libruby.so.3.3"));
        Files.createDirectories(tmp.resolve("static/lib"));
        byte[] archive = new byte[128];
        System.arraycopy("!<arch>\n".getBytes(), 0, archive, 0, 8);
        Files.write(prefix.resolve("libruby-static.a"), archive);
        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();

        List<String> options = ruby == null ? List.of()
                : List.of("-D" + ChildJvm.RUBY + "=" + ruby.replace("FAKES", FAKES).replace("TMP", tmp.toString())
                        .replace("JAVA", java));
        ChildJvm.Result result = ChildJvm.run(ChildJvm.start(ChildJvm.fixture("eval"), options, Map.of(),
                "refusal", api)).assertClean();
        String reason = api.equals("rubythread")
                ? result.line("start").replaceFirst("^java.lang.IllegalStateException: Ruby can't be started: ", "")
                : result.line("reason");
        assertTrue(reason.contains(why.replace("TMP", tmp.toString())), reason);
        // One write, which can land inside the JVM's report of the signal handlers.
        assertTrue(result.output().contains(LINE + reason + "\n"), result.output());
        List<String> logged = result.output().lines().filter(l -> l.startsWith("logged: ")).collect(Collectors.toList());
        assertEquals(List.of("logged: INFO Ruby not started: " + reason), logged, result.output());
        if (api.equals("rubythread")) {
            result.assertOutput("start: java.lang.IllegalStateException: Ruby can't be started: " + reason);
        } else {
            result.assertOutput("start: false");
        }
        if (api.equals("restart")) result.assertOutput("first start: true, reason: null");
        if (api.equals("second-loader")) result.assertOutput("first loader's reason: null");
    }
}
