import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import java.util.stream.Collectors;

/** A JVM of its own for one scenario of {@link LifecycleScenarios}, run with -Xcheck:jni. */
final class ChildJvm {
    static final Path FIXTURES = Path.of(System.getProperty("vantrel.fixtures"));
    /** The tests and sample.vantrel.jar, which carries the library of every platform built. */
    static final String CLASSPATH = System.getProperty("vantrel.classpath");
    /** A library that calls signal() and sigaction() itself, for Ruby code to load. */
    static final String SIGNAL_CALLER = ShieldScenarios.SIGNAL_CALLER;
    /** What in a JVM's output is a failure: tests/jvm-warnings.txt, the rule of every JVM the tests run. */
    private static final List<Pattern> JVM_WARNINGS = jvmWarnings();

    /** tests/scenarios.txt: the scenarios of LifecycleScenarios are its hotspot part. */
    private static final Path SCENARIO_TABLE = Path.of(System.getProperty("vantrel.scenarios"));
    private static final List<String> HOTSPOT_SCENARIOS = bedScenarios("hotspot");

    private static List<String> bedScenarios(String bed) {
        try {
            return Files.readAllLines(SCENARIO_TABLE).stream().filter(line -> !line.isEmpty() && !line.startsWith("#"))
                    .map(line -> line.trim().split(" +")).filter(row -> List.of(row).subList(1, row.length).contains(bed))
                    .map(row -> row[0]).toList();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private static List<Pattern> jvmWarnings() {
        try {
            return Files.readAllLines(Path.of(System.getProperty("vantrel.jvmWarnings"))).stream()
                    .filter(line -> !line.isEmpty() && !line.startsWith("#")).map(Pattern::compile).toList();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
    /** The interpreter library the library opens, when not the newest installed. */
    static final String RUBY = "sample.vantrel.ruby";

    /** What a child printed; arguments: how many its main class was given. */
    record Result(int exitCode, String output, int arguments) {
        // -Xcheck:jni reports every handler that is no longer the JVM's. The
        // one expected is SIGSEGV's, the library's dispatcher, which hands
        // the JVM every fault that isn't Ruby's stack overflowing.
        Result assertClean() {
            String checked = withoutTheJvmsOwnWarnings(output, arguments);
            for (Pattern warning : JVM_WARNINGS) assertFalse(warning.matcher(checked).find(), output);
            // The JVM prints its report of the handlers in pieces, from a
            // thread of its own: the library's lines (each one write) can
            // land inside it.
            String report = output.replaceAll("sample\\.vantrel: [^\\n]*\\n", "");
            // The check lists the handlers as they are when it prints: the
            // JVM's own again where Ruby stopped in between.
            if (output.contains("Warning: SIGSEGV handler modified!")) {
                assertTrue(report.matches("(?s).*\\n +SIGSEGV: ([^\\n]* in libsample\\.vantrel\\.so[+,]"
                        + "|javaSignalHandler in libjvm\\.so,).*"), output);
            }
            // HotSpot 8 names the handler it expected and the one it found.
            if (output.contains("Warning: SIGSEGV handler expected:")) {
                assertTrue(report.matches("(?s).*Warning: SIGSEGV handler expected:libjvm\\.so\\+0x\\p{XDigit}+ +"
                        + "found:libsample\\.vantrel\\.so\\+.*"), output);
            }
            return this;
        }

        Result assertOutput(String line) {
            assertTrue(output.lines().anyMatch(line::equals), "no line \"" + line + "\" in:\n" + output);
            return this;
        }

        /** What follows "key: " on the first line that begins with it. */
        String line(String key) {
            return output.lines().filter(l -> l.startsWith(key + ": ")).map(l -> l.substring(key.length() + 2))
                    .findFirst().orElseThrow(() -> new AssertionError("no " + key + " in:\n" + output));
        }
    }

    private ChildJvm() {}

    /** A JVM like this one, with its library path, running a scenario of {@link LifecycleScenarios}. */
    static Process start(Path workDir, List<String> jvmOptions, Map<String, String> env, String... args)
            throws IOException {
        return start("LifecycleScenarios", workDir, jvmOptions, env, args);
    }

    /** A JVM like this one, with its library path, running mainClass of the tests. */
    static Process start(String mainClass, Path workDir, List<String> jvmOptions, Map<String, String> env,
            String... args) throws IOException {
        List<String> options = new ArrayList<>(jvmOptions);
        options.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        options.add("-D" + SIGNAL_CALLER + "=" + System.getProperty(SIGNAL_CALLER));
        return launch(java(), workDir, options, env, CLASSPATH, mainClass, args);
    }

    /**
     * The scenario as user nobody, where Ruby behaves as for any user without
     * privilege (it spawns children with vfork). The classes, the library and
     * the fixture are copied to staging first, where nobody can read them.
     */
    static Process startUnprivileged(Path staging, Path fixture, List<String> jvmOptions, String... args)
            throws IOException {
        Path work = Files.createDirectories(staging.resolve("work"));
        try (var files = Files.list(fixture)) {
            for (Path file : (Iterable<Path>) files::iterator) Files.copy(file, work.resolve(file.getFileName()));
        }
        Path library = Path.of(System.getProperty("java.library.path"), "libsample.vantrel.so");
        Files.copy(library, staging.resolve(library.getFileName()));
        Path caller = Path.of(System.getProperty(SIGNAL_CALLER));
        Path callerCopy = Files.copy(caller, staging.resolve(caller.getFileName()));
        List<String> classPath = new ArrayList<>();
        for (String entry : CLASSPATH.split(File.pathSeparator)) {
            Path jar = Path.of(entry);
            classPath.add(Files.copy(jar, staging.resolve(jar.getFileName())).toString());
        }
        try (var all = Files.walk(staging)) {
            for (Path path : (Iterable<Path>) all::iterator) {
                path.toFile().setReadable(true, false);
                path.toFile().setExecutable(true, false);
            }
        }
        List<String> java = new ArrayList<>(List.of("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"));
        java.addAll(java());
        List<String> options = new ArrayList<>(jvmOptions);
        options.add("-Djava.library.path=" + staging);
        options.add("-D" + SIGNAL_CALLER + "=" + callerCopy);
        return launch(java, work, options, Map.of(), String.join(File.pathSeparator, classPath), "LifecycleScenarios", args);
    }

    /**
     * The command that starts the scenarios' JVMs: vantrel.java's (another
     * JDK's java, or qemu and a foreign java), else this JVM's java.
     */
    static List<String> java() {
        String other = System.getProperty("vantrel.java", "");
        if (!other.isEmpty()) return List.of(other.split(" "));
        return List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString());
    }

    private static final Map<List<String>, Boolean> KNOWS_NATIVE_ACCESS = new ConcurrentHashMap<>();
    private static volatile List<String> jvmsOwnWarnings;
    // How many arguments each child's main class was given.
    private static final Map<Process, Integer> ARGUMENTS = new ConcurrentHashMap<>();

    /**
     * The output without the JNI warnings that the scenarios' JVM prints of
     * itself for a program that loads a plain library: HotSpot 8's launcher
     * makes a JNI call that -Xcheck:jni reports once for each argument the
     * main class is given, so each of those warnings goes as many times.
     */
    static String withoutTheJvmsOwnWarnings(String output, int arguments) {
        if (!output.contains("WARNING in native method")) return output;
        if (jvmsOwnWarnings == null) {
            try {
                Result loaded = run(launch(java(), FIXTURES, List.of(), Map.of(), CLASSPATH, "LifecycleScenarios", "load-only",
                        System.getProperty(SIGNAL_CALLER)));
                assertEquals(0, loaded.exitCode(), loaded.output());
                jvmsOwnWarnings = loaded.output().lines().filter(l -> l.startsWith("WARNING in native method"))
                        .distinct().collect(Collectors.toList());
            } catch (Exception e) {
                throw new IllegalStateException(e);
            }
        }
        String rest = output;
        for (String warning : jvmsOwnWarnings) {
            for (int i = 0; i < arguments; i++) rest = rest.replaceFirst(Pattern.quote(warning) + "\\n?", "");
        }
        return rest;
    }

    // From JDK 17 on; an older JVM refuses to start with it. JDK 25 and
    // later warn without it when the library is loaded.
    static boolean knowsNativeAccess(List<String> java) {
        return KNOWS_NATIVE_ACCESS.computeIfAbsent(java, command -> {
            List<String> probe = new ArrayList<>(command);
            probe.addAll(List.of(NATIVE_ACCESS, "-version"));
            try {
                Process process = new ProcessBuilder(probe).redirectErrorStream(true).start();
                drain(process.getInputStream());
                return process.waitFor() == 0;
            } catch (IOException | InterruptedException e) {
                throw new IllegalStateException("cannot run " + command, e);
            }
        });
    }

    static final String NATIVE_ACCESS = "--enable-native-access=ALL-UNNAMED";

    /** The JVM that java starts (a command, such as qemu and a foreign java), running mainClass. */
    static Process launch(List<String> java, Path workDir, List<String> jvmOptions, Map<String, String> env,
            String classpath, String mainClass, String... args) throws IOException {
        if (mainClass.equals("LifecycleScenarios")) assertTrue(HOTSPOT_SCENARIOS.contains(args[0]), "no scenario " + args[0]
                + " for hotspot in " + SCENARIO_TABLE);
        List<String> command = new ArrayList<>(java);
        command.add("-Xcheck:jni");
        // The JVM's own messages on stderr, so that they never split a line the scenario prints.
        command.add("-XX:+DisplayVMOutputToStderr");
        if (knowsNativeAccess(java)) command.add(NATIVE_ACCESS);
        // The Ruby that this run tests, where it names one (scripts/matrix.sh).
        String ruby = System.getProperty(RUBY);
        if (ruby != null) command.add("-D" + RUBY + "=" + ruby);
        command.addAll(jvmOptions);
        command.add("-cp");
        command.add(classpath);
        command.add(mainClass);
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command).directory(workDir.toFile());
        builder.environment().remove("RUBYLIB");
        builder.environment().putAll(env);
        Process process = builder.start();
        ARGUMENTS.put(process, args.length);
        return process;
    }

    static Result run(Path workDir, String... args) throws Exception {
        return run(start(workDir, List.of(), Map.of(), args));
    }

    /** What the child printed: its standard output, then its standard error. */
    static Result run(Process process) throws Exception {
        return run(process, 120);
    }

    /** As {@link #run(Process)}, failing when the child has not ended within the given time. */
    static Result run(Process process, int seconds) throws Exception {
        CompletableFuture<String> out = drain(process.getInputStream());
        CompletableFuture<String> err = drain(process.getErrorStream());
        if (!process.waitFor(seconds, TimeUnit.SECONDS)) {
            process.destroyForcibly().waitFor();
            fail("child JVM did not end within " + seconds + " s:\n" + out.get() + err.get());
        }
        return new Result(process.exitValue(), out.get() + err.get(), arguments(process));
    }

    private static int arguments(Process process) {
        Integer given = ARGUMENTS.remove(process);
        if (given == null) throw new IllegalArgumentException("not a child of launch()");
        return given;
    }

    static CompletableFuture<String> drain(InputStream stream) {
        return CompletableFuture.supplyAsync(() -> {
            try {
                return new String(stream.readAllBytes(), StandardCharsets.UTF_8);
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        });
    }

    /** What the child printed before its line "ready". */
    static String untilReady(BufferedReader out) throws IOException {
        StringBuilder seen = new StringBuilder();
        for (String line; (line = out.readLine()) != null && !line.equals("ready"); ) seen.append(line).append('\n');
        return seen.toString();
    }

    /**
     * Sends SIGINT to a sigint scenario once it is ready, and checks that the
     * JVM ended through its shutdown hooks, with its signal handlers intact.
     */
    static Result interrupted(Process child) throws Exception {
        Result result = signalled(child, "INT");
        assertTrue(result.output().contains("hello start: true"), result.output());
        result.assertClean().assertOutput("trapped: 4").assertOutput("shutdown hook ran");
        assertEquals(130, result.exitCode(), result.output());
        return result;
    }

    /** Sends the signal to the child once it printed "ready"; what it printed once it ended, within 30 s. */
    static Result signalled(Process child, String signal) throws Exception {
        CompletableFuture<String> errors = drain(child.getErrorStream());
        BufferedReader out = new BufferedReader(new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8));
        StringBuilder seen = new StringBuilder(untilReady(out));
        assertEquals(0, new ProcessBuilder("kill", "-" + signal, Long.toString(child.pid())).start().waitFor());
        CompletableFuture<Void> rest = CompletableFuture.runAsync(() -> {
            try {
                for (String line; (line = out.readLine()) != null; ) seen.append(line).append('\n');
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        });
        if (!child.waitFor(30, TimeUnit.SECONDS)) {
            child.destroyForcibly().waitFor();
            fail("child JVM did not end within 30 s of SIG" + signal + ":\n" + rest.thenApply(v -> seen).get() + errors.get());
        }
        rest.get();
        return new Result(child.exitValue(), seen + errors.get(), arguments(child));
    }

    // The environment for a child JVM with "plain" signal handling or with
    // libjsig, the JDK's signal chaining, preloaded over libc's entry points:
    // the child's own JVM's, which HotSpot 8 keeps in jre/lib/amd64.
    static Map<String, String> signalChaining(String chaining) throws IOException {
        if (!chaining.equals("libjsig")) return Map.of();
        List<String> java = java();
        Path home = Path.of(java.get(java.size() - 1)).toRealPath().getParent().getParent();
        for (String dir : List.of("lib", "lib/amd64")) {
            Path libjsig = home.resolve(dir).resolve("libjsig.so");
            if (Files.exists(libjsig)) return Map.of("LD_PRELOAD", libjsig.toString());
        }
        throw new IllegalStateException("no libjsig.so in " + home);
    }

    /** No core file for a scenario that crashes the JVM (HotSpot 8 has no CreateCoredumpOnCrash). */
    static final List<String> NO_CORE_DUMP = List.of("-XX:+IgnoreUnrecognizedVMOptions", "-XX:-CreateCoredumpOnCrash");

    static Path fixture(String name) {
        return FIXTURES.resolve(name);
    }
}
