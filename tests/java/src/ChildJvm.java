import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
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
    /** The tests and sample.vantrel.jar, which carries the library of every platform built. */
    static final String CLASSPATH = System.getProperty("vantrel.classpath");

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

    /** A JVM like this one, with its library path, running a scenario of {@link Scenarios}. */
    static Process start(Path workDir, List<String> jvmOptions, Map<String, String> env, String... args)
            throws IOException {
        List<String> options = new ArrayList<>(jvmOptions);
        options.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        return launch(hostJava(), workDir, options, env, CLASSPATH, "Scenarios", args);
    }

    /** This JVM's java. */
    static List<String> hostJava() {
        return List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString());
    }

    /** The JVM that java starts (a command, such as qemu and a foreign java), running mainClass. */
    static Process launch(List<String> java, Path workDir, List<String> jvmOptions, Map<String, String> env,
            String classpath, String mainClass, String... args) throws IOException {
        List<String> command = new ArrayList<>(java);
        command.add("-Xcheck:jni");
        command.addAll(jvmOptions);
        command.add("-cp");
        command.add(classpath);
        command.add(mainClass);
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

    /**
     * Sends SIGINT to a sigint scenario once it is ready, and checks that the
     * JVM ended through its shutdown hooks, with its signal handlers intact.
     */
    static Result interrupted(Process child) throws Exception {
        BufferedReader out = new BufferedReader(new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8));
        StringBuilder seen = new StringBuilder();
        for (String line; (line = out.readLine()) != null && !line.equals("ready"); ) seen.append(line).append('\n');
        assertTrue(seen.toString().contains("hello start: true"), seen.toString());
        assertEquals(0, new ProcessBuilder("kill", "-INT", Long.toString(child.pid())).start().waitFor());
        for (String line; (line = out.readLine()) != null; ) seen.append(line).append('\n');
        assertTrue(child.waitFor(30, TimeUnit.SECONDS), seen.toString());
        Result result = new Result(child.exitValue(), seen.toString()).assertClean().assertOutput("trapped: 4")
                .assertOutput("shutdown hook ran");
        assertEquals(130, result.exitCode(), result.output());
        return result;
    }

    static Path fixture(String name) {
        return FIXTURES.resolve(name);
    }
}
