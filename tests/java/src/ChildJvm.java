import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

/** A JVM of its own for one scenario of {@link Scenarios}, run with -Xcheck:jni. */
final class ChildJvm {
    static final Path FIXTURES = Path.of(System.getProperty("vantrel.fixtures"));

    record Result(int exitCode, String output) {
        Result assertClean() {
            assertFalse(output.contains("WARNING in native method"), output);
            assertFalse(output.contains("WARNING: JNI"), output);
            assertFalse(output.matches("(?s).*Warning: SIG\\w+ handler.*"), output);
            assertFalse(output.contains("[BUG]"), output);
            return this;
        }

        Result assertOutput(String line) {
            assertTrue(output.lines().anyMatch(line::equals), "no line \"" + line + "\" in:\n" + output);
            return this;
        }
    }

    private ChildJvm() {}

    static Process start(Path workDir, List<String> jvmOptions, Map<String, String> env, String... args)
            throws IOException {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        command.addAll(jvmOptions);
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.add("-cp");
        command.add(System.getProperty("vantrel.classpath"));
        command.add("Scenarios");
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command).directory(workDir.toFile()).redirectErrorStream(true);
        builder.environment().remove("RUBYLIB");
        builder.environment().putAll(env);
        return builder.start();
    }

    static Result run(Path workDir, String... args) throws Exception {
        return run(start(workDir, List.of(), Map.of(), args));
    }

    static Result run(Process process) throws Exception {
        CompletableFuture<String> output = CompletableFuture.supplyAsync(() -> {
            try {
                return new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        });
        if (!process.waitFor(120, TimeUnit.SECONDS)) {
            process.destroyForcibly().waitFor();
            fail("child JVM did not end within 120 s:\n" + output.get());
        }
        return new Result(process.exitValue(), output.get());
    }

    static Path fixture(String name) {
        return FIXTURES.resolve(name);
    }
}
