import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Where HelloService.rb comes from: folders that sample.vantrel.loadPath or
 * RubyThread.builder() names go first on Ruby's load path; RUBYLIB still
 * counts. The script is in a folder that is on no other path, and the JVM
 * runs in one that holds none, unless a row says "fixture". Each in a JVM of
 * its own.
 */
class LoadPathTest {
    private static final Path SCRIPT = ChildJvm.fixture("eval").resolve("HelloService.rb");

    @TempDir
    Path tmp;
    private Path nowhere;

    @BeforeEach
    void folders() throws Exception {
        nowhere = Files.createDirectory(tmp.resolve("nowhere"));
        for (String folder : List.of("one", "two")) {
            Files.copy(SCRIPT, Files.createDirectory(tmp.resolve(folder)).resolve("HelloService.rb"));
        }
    }

    private ChildJvm.Result run(String in, String property, String rubylib, String... args) throws Exception {
        List<String> options = new ArrayList<>();
        if (property != null) options.add("-Dsample.vantrel.loadPath=" + folders(property));
        Map<String, String> env = rubylib == null ? Map.of() : Map.of("RUBYLIB", folders(rubylib));
        Path where = in.equals("fixture") ? ChildJvm.fixture("eval") : nowhere;
        return ChildJvm.run(ChildJvm.start(where, options, env, args)).assertClean();
    }

    // "one two" as this system lists folders, each in tmp.
    private String folders(String names) {
        List<String> paths = new ArrayList<>();
        for (String name : names.trim().split(" +")) paths.add(tmp.resolve(name).toString());
        return String.join(File.pathSeparator, paths);
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        // case                    | in      | property | RUBYLIB | builder | required from | load path's head
        "the property              | nowhere | one      |         |         | one | one",
        "ahead of the working dir  | fixture | one      |         |         | one | one",
        "two folders, in order     | nowhere | two one  |         |         | two | two one",
        "ahead of RUBYLIB          | nowhere | one      | two     |         | one | one two",
        "RUBYLIB alone             | nowhere |          | two     |         | two | two",
        "the builder               | nowhere |          |         | two     | two | two",
        "the builder, then the property | nowhere | one |         | two     | two | two one",
    })
    void theFoldersGoFirstBeforeTheServiceIsRequired(String name, String in, String property, String rubylib,
            String builder, String from, String head) throws Exception {
        List<String> args = new ArrayList<>(List.of("load-path", builder == null ? "bridge" : "rubythread"));
        if (builder != null) for (String folder : builder.split(" ")) args.add(tmp.resolve(folder).toString());
        ChildJvm.Result result = run(in, property, rubylib, args.toArray(new String[0])).assertOutput("hello start: true");
        assertEquals(tmp.resolve(from).resolve("HelloService.rb").toString(), result.line("required"), result.output());
        List<String> expected = new ArrayList<>();
        for (String folder : head.split(" ")) expected.add(tmp.resolve(folder).toString());
        List<String> actual = List.of(result.line("load path").split(","));
        assertEquals(expected, actual.subList(0, expected.size()), result.output());
    }

    @Test
    void aServiceNotFoundSaysWhereItLookedAndHowToAddAFolder() throws Exception {
        Files.delete(tmp.resolve("two").resolve("HelloService.rb"));
        ChildJvm.Result result = run("nowhere", "two", null, "load-path", "bridge");
        String refusal = result.line("hello start");
        for (String part : List.of("RubyException: LoadError: cannot load such file -- HelloService.rb (looked in "
                + tmp.resolve("two") + ", ", "add the folder that holds it with -Dsample.vantrel.loadPath=<folders>",
                "RubyThread.builder().loadPath(folders...) or RUBYLIB)")) {
            assertTrue(refusal.contains(part), "\"" + part + "\" not in: " + refusal);
        }
    }
}
