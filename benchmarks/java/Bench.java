import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.function.IntSupplier;
import java.util.function.UnaryOperator;

/**
 * Time per JNIHelloService.helloJNI call against the native floor (the same
 * Ruby call made from C++ in this process) and against JRuby, plus start-up
 * and resident memory growth. Run from sample/ so that Ruby finds
 * HelloService.rb on ".". Arguments: payload sizes (bytes, or with K/M
 * suffixes for KiB/MiB).
 *
 * System properties: bench.rounds (measured rounds a path and size),
 * bench.roundMillis (target length of one round), bench.jruby.classpath
 * (the JRuby jars and the compiled JRubyHello; empty when JRuby is absent),
 * bench.startupRuns (fresh JVMs for the start-up figures), bench.rubyFloor
 * (the vantrel-bench-ruby program: the Ruby floor in a process of its own),
 * bench.answer ("sample": the sample's answer; "trivial": "Hello, " + the
 * payload), bench.extras (false: no JRuby, start-up or resident memory).
 */
public final class Bench {
    private static final int ROUNDS = Integer.getInteger("bench.rounds", 7);
    private static final long ROUND_NANOS = Long.getLong("bench.roundMillis", 200) * 1_000_000L;
    private static final int STARTUP_RUNS = Integer.getInteger("bench.startupRuns", 5);
    private static final String JRUBY_CLASSPATH = System.getProperty("bench.jruby.classpath", "");
    private static final String RUBY_FLOOR = System.getProperty("bench.rubyFloor", "");
    private static final boolean TRIVIAL = System.getProperty("bench.answer", "sample").equals("trivial");
    // Up to this size the bare bridge copies through a buffer of its own.
    private static final int SMALL_PAYLOAD = 1024;
    private static final boolean EXTRAS = Boolean.parseBoolean(System.getProperty("bench.extras", "true"));
    private static final String DATA = System.getProperty("bench.data", "");

    /** A way to make n hello calls; returns the nanoseconds they took. */
    private interface Path {
        long time(byte[] payload, long n);
    }

    private static long sink;  // keeps result lengths observable

    private static final class Series {
        final String name;
        final Path path;
        long iterations;
        final List<Double> perCall = new ArrayList<>();
        // Measured elsewhere: perCall holds the median alone.
        double minimum = Double.NaN, maximum = Double.NaN;
        long answer;  // the answer's length, from a run elsewhere

        Series(String name, Path path) {
            this.name = name;
            this.path = path;
        }

        double median() {
            double[] v = perCall.stream().mapToDouble(Double::doubleValue).sorted().toArray();
            int n = v.length;
            return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
        }

        double min() {
            if (!Double.isNaN(minimum)) return minimum;
            return perCall.stream().mapToDouble(Double::doubleValue).min().orElse(Double.NaN);
        }

        double max() {
            if (!Double.isNaN(maximum)) return maximum;
            return perCall.stream().mapToDouble(Double::doubleValue).max().orElse(Double.NaN);
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length == 1 && args[0].equals("--startup-bridge")) {
            startupBridgeChild();
            return;
        }
        if (args.length == 1 && args[0].equals("--startup-jruby")) {
            startupJRubyChild();
            return;
        }
        if (args.length == 1 && args[0].equals("--rss")) {
            JNIRubyService ruby = new JNIRubyService();
            JNIHelloService hello = new JNIHelloService();
            if (!ruby.start()) System.exit(1);
            hello.start();
            residentGrowth(hello);
            return;
        }
        List<Integer> sizes = new ArrayList<>();
        for (String a : args.length == 0 ? new String[] {"0", "16", "1K", "64K", "1M", "16M"} : args) sizes.add(parseSize(a));

        printMachine();

        JNIRubyService ruby = new JNIRubyService();  // loads the library before the clock starts
        JNIHelloService hello = new JNIHelloService();
        long t0 = System.nanoTime();
        boolean started = ruby.start();
        long t1 = System.nanoTime();
        hello.start();
        long t2 = System.nanoTime();
        if (!started) throw new IllegalStateException("JNIRubyService.start() returned false: no Ruby interpreter library");
        if (!BenchFloor.prepare()) throw new IllegalStateException("the floor found no loaded interpreter or service");
        System.out.printf(Locale.ROOT, "in this JVM: JNIRubyService.start() %.1f ms, JNIHelloService.start() %.2f ms%n",
                (t1 - t0) / 1e6, (t2 - t1) / 1e6);

        UnaryOperator<byte[]> jrubyDirect = null;
        UnaryOperator<byte[]> jrubyContainer = null;
        String jrubyStatus = "JRuby not installed";
        if (!JRUBY_CLASSPATH.isEmpty() && EXTRAS) {
            try {
                long j0 = System.nanoTime();
                Object service = loadJRuby();
                long j1 = System.nanoTime();
                jrubyDirect = call(service, "direct");
                jrubyContainer = call(service, "container");
                jrubyStatus = String.format(Locale.ROOT, "JRuby %s (runtime, require and start: %.0f ms in this JVM)",
                        jrubyVersion(service), (j1 - j0) / 1e6);
            } catch (ReflectiveOperationException | IOException | LinkageError e) {
                jrubyStatus = "JRuby not installed (" + e + ")";
            }
        }
        System.out.println(EXTRAS ? jrubyStatus : "JRuby not measured in this run");
        System.out.println("service: " + (TRIVIAL ? "trivial hello (\"Hello, \" + s)" : "the sample's hello"));
        // Before the rows here, so that this JVM is idle while it runs.
        Map<Integer, Series> rubyFloor = rubyFloorRun(sizes);
        System.out.printf(Locale.ROOT, "rounds: %d measured after warm-up, ~%d ms each; figures are medians%n%n",
                ROUNDS, ROUND_NANOS / 1_000_000);

        List<Map<String, Series>> table = new ArrayList<>();
        for (int size : sizes) {
            byte[] payload = payload(size);
            Map<String, Series> row = new LinkedHashMap<>();
            row.put("bridge", new Series("bridge", javaPath(hello::helloJNI)));
            int answerLength = hello.helloJNI(payload).length;
            row.put("jniFloor", new Series("JNI floor", javaPath(p -> BenchFloor.jniOnly(p, answerLength))));
            row.put("bare", new Series("bare bridge", javaPath(BenchFloor::bare)));
            row.put("floor", new Series("floor", floorPath(BenchFloor.PLAIN)));
            row.put("floorId", new Series("floor, cached ID", floorPath(BenchFloor.CACHED_ID)));
            row.put("floorProtect", new Series("floor, rb_protect each", floorPath(BenchFloor.PROTECT_EACH)));
            row.put("floorSwitch", new Series("floor, protect+switch each", floorPath(BenchFloor.SWITCH_EACH)));
            if (size <= SMALL_PAYLOAD) {
                // Where the bare bridge's time goes beyond both floors.
                BenchFloor.setPayload(payload);
                row.put("jniEach", new Series("bare, in one native call", floorPath(BenchFloor.JNI_EACH)));
                row.put("rubyOnly", new Series("Java to Ruby, no arrays", intPath(BenchFloor::rubyOnly)));
                row.put("nothing", new Series("empty native", intPath(() -> BenchFloor.nothing(1))));
                row.put("fenceEach", new Series("protect+switch+fence each", floorPath(BenchFloor.FENCE_EACH)));
                row.put("fenceOnly", new Series("fence alone", floorPath(BenchFloor.FENCE_ONLY)));
            }
            if (jrubyDirect != null) {
                row.put("jruby", new Series("JRuby callMethod", javaPath(jrubyDirect)));
                row.put("jrubyContainer", new Series("JRuby container", javaPath(jrubyContainer)));
            }
            check("bridge", hello.helloJNI(payload), payload);
            check("floor", BenchFloor.hello(payload), payload);
            check("bare bridge", BenchFloor.bare(payload), payload);
            if (BenchFloor.jniOnly(payload, answerLength).length != answerLength)
                throw new IllegalStateException("the JNI floor made a wrong array");
            if (size <= SMALL_PAYLOAD && BenchFloor.rubyOnly() != answerLength)
                throw new IllegalStateException("the Ruby-only call made a wrong answer");
            Series rf = rubyFloor.get(size);
            if (rf != null) {
                // The sample's answer counts greetings, so only the trivial one has a fixed length.
                if (TRIVIAL ? rf.answer != answerLength : rf.answer < size + 7 + 8)
                    throw new IllegalStateException("the Ruby floor answered " + rf.answer + " bytes, the bridge " + answerLength);
                row.put("rubyFloor", rf);
            }
            if (jrubyDirect != null) {
                check("JRuby callMethod", jrubyDirect.apply(payload), payload);
                check("JRuby container", jrubyContainer.apply(payload), payload);
            }
            for (Series s : row.values()) {
                if (s.path == null) continue;  // measured in a process of its own
                s.iterations = calibrate(s.path, payload);
                s.path.time(payload, s.iterations);  // warm-up round
            }
            for (int r = 0; r < ROUNDS; r++) {
                for (Series s : row.values()) {
                    if (s.path != null) s.perCall.add((double) s.path.time(payload, s.iterations) / s.iterations);
                }
            }
            table.add(row);
            System.err.printf(Locale.ROOT, "measured %s%n", sizeName(size));
        }

        Series intern = new Series("rb_intern alone", floorPath(BenchFloor.INTERN_ONLY));
        intern.iterations = calibrate(intern.path, new byte[0]);
        for (int r = 0; r < ROUNDS; r++) intern.perCall.add((double) intern.path.time(new byte[0], intern.iterations) / intern.iterations);

        printTable(sizes, table);
        if (!DATA.isEmpty()) writeData(sizes, table);
        printAlternation(sizes, table);
        System.out.printf(Locale.ROOT, "rb_intern(\"hello\") alone, on the interpreter's stack: %.1f ns a call (min %.1f, max %.1f)%n%n",
                intern.median(), intern.min(), intern.max());
        printDetails(sizes, table);
        if (EXTRAS) {
            rssRun();
            startupRuns();
        }
        hello.stop();
        ruby.stop();
        if (sink == 42) System.out.println();  // sink is read, never printed in practice
    }

    private static Path floorPath(int mode) {
        return (p, n) -> {
            long ns = BenchFloor.run(p, n, mode);
            if (ns < 0) throw new IllegalStateException("the floor's Ruby call failed");
            return ns;
        };
    }

    private static Path intPath(IntSupplier op) {
        return (p, n) -> {
            long s = 0;
            long start = System.nanoTime();
            for (long i = 0; i < n; i++) s += op.getAsInt();
            long elapsed = System.nanoTime() - start;
            if (s < 0) throw new IllegalStateException("a Ruby call failed");
            sink += s;
            return elapsed;
        };
    }

    private static Path javaPath(UnaryOperator<byte[]> op) {
        return (p, n) -> {
            long s = 0;
            long start = System.nanoTime();
            for (long i = 0; i < n; i++) s += op.apply(p).length;
            long elapsed = System.nanoTime() - start;
            sink += s;
            return elapsed;
        };
    }

    // Grows n until one round takes a tenth of the target, then scales it.
    private static long calibrate(Path path, byte[] payload) {
        long n = 1;
        while (true) {
            long t = path.time(payload, n);
            if (t >= ROUND_NANOS / 10) break;
            n *= t < ROUND_NANOS / 1000 ? 16 : 4;
        }
        // Once more with the estimate: the first rounds run colder.
        long estimate = Math.max(1, Math.round((double) n * ROUND_NANOS / path.time(payload, n)));
        return Math.max(1, Math.round((double) estimate * ROUND_NANOS / path.time(payload, estimate)));
    }

    // Every byte value, zero included, at every position class.
    static byte[] payload(int size) {
        byte[] b = new byte[size];
        for (int i = 0; i < size; i++) b[i] = (byte) (i * 31 + 7);
        return b;
    }

    // The sample answers "Hello, <bytes>! (greeting N, <size> bytes)".
    // The trivial one answers "Hello, <bytes>".
    static void check(String who, byte[] result, byte[] payload) {
        byte[] head = "Hello, ".getBytes(StandardCharsets.US_ASCII);
        byte[] tail = TRIVIAL ? new byte[0] : (", " + payload.length + " bytes)").getBytes(StandardCharsets.US_ASCII);
        if (TRIVIAL && result != null && result.length != head.length + payload.length)
            throw new IllegalStateException(who + " answered " + result.length + " bytes for " + payload.length);
        boolean ok = result != null && result.length >= head.length + payload.length + tail.length
                && Arrays.equals(result, 0, head.length, head, 0, head.length)
                && Arrays.equals(result, head.length, head.length + payload.length, payload, 0, payload.length)
                && Arrays.equals(result, result.length - tail.length, result.length, tail, 0, tail.length);
        if (!ok) throw new IllegalStateException(who + " answered wrong bytes for " + payload.length + " bytes");
    }

    private static Object loadJRuby() throws ReflectiveOperationException, IOException {
        List<URL> urls = new ArrayList<>();
        for (String entry : JRUBY_CLASSPATH.split(File.pathSeparator)) {
            if (!new File(entry).exists()) throw new IOException(entry + " is missing");
            urls.add(new File(entry).toURI().toURL());
        }
        URLClassLoader loader = new URLClassLoader(urls.toArray(new URL[0]), Bench.class.getClassLoader());
        Class<?> type = Class.forName("JRubyHello", true, loader);
        return type.getConstructor().newInstance();
    }

    @SuppressWarnings("unchecked")
    private static UnaryOperator<byte[]> call(Object service, String name) throws ReflectiveOperationException {
        Method m = service.getClass().getMethod(name);
        return (UnaryOperator<byte[]>) m.invoke(service);
    }

    private static String jrubyVersion(Object service) {
        try {
            Class<?> constants = Class.forName("org.jruby.runtime.Constants", true, service.getClass().getClassLoader());
            return constants.getField("VERSION").get(null) + " (Ruby " + constants.getField("RUBY_VERSION").get(null) + ")";
        } catch (ReflectiveOperationException e) {
            return "?";
        }
    }

    static int parseSize(String s) {
        String t = s.trim().toUpperCase(Locale.ROOT).replace("IB", "").replace("B", "");
        long unit = 1;
        if (t.endsWith("K")) unit = 1024;
        if (t.endsWith("M")) unit = 1024 * 1024;
        if (unit != 1) t = t.substring(0, t.length() - 1);
        long v = Long.parseLong(t) * unit;
        if (v < 0 || v > Integer.MAX_VALUE - 1024) throw new IllegalArgumentException("bad size " + s);
        return (int) v;
    }

    static String sizeName(int size) {
        if (size >= 1024 * 1024 && size % (1024 * 1024) == 0) return size / (1024 * 1024) + " MiB";
        if (size >= 1024 && size % 1024 == 0) return size / 1024 + " KiB";
        return size + " B";
    }

    private static String time(double ns) {
        if (ns < 10_000) return String.format(Locale.ROOT, "%.3f", ns / 1000);
        if (ns < 1_000_000) return String.format(Locale.ROOT, "%.1f", ns / 1000);
        return String.format(Locale.ROOT, "%.0f", ns / 1000);
    }

    private static void printTable(List<Integer> sizes, List<Map<String, Series>> table) {
        System.out.println("Time per call in microseconds (median of rounds); own = bridge - JNI floor - Ruby floor, in ns;");
        System.out.println("code = bridge - bare bridge, in ns: what the library's own code costs beyond a native with no checks");
        System.out.printf("| %-7s | %9s | %9s | %10s | %7s | %11s | %9s | %7s | %9s | %11s | %16s | %9s | %12s |%n", "payload", "bridge",
                "JNI floor", "Ruby floor", "own ns", "bridge/Ruby", "bare", "code ns", "floor", "bridge/floor", "floor, cached ID",
                "JRuby", "bridge/JRuby");
        System.out.println("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|");
        for (int i = 0; i < sizes.size(); i++) {
            Map<String, Series> row = table.get(i);
            double bridge = row.get("bridge").median();
            double jni = row.get("jniFloor").median();
            double floor = row.get("floor").median();
            double cached = row.get("floorId").median();
            double bare = row.get("bare").median();
            Series rf = row.get("rubyFloor");
            Series jr = row.get("jruby");
            System.out.printf(Locale.ROOT, "| %-7s | %9s | %9s | %10s | %7s | %11s | %9s | %7.0f | %9s | %11.2f | %16s | %9s | %12s |%n",
                    sizeName(sizes.get(i)), time(bridge), time(jni),
                    rf == null ? "n/a" : time(rf.median()),
                    rf == null ? "n/a" : String.format(Locale.ROOT, "%.0f", bridge - jni - rf.median()),
                    rf == null ? "n/a" : String.format(Locale.ROOT, "%.2f", bridge / rf.median()),
                    time(bare), bridge - bare, time(floor), bridge / floor, time(cached),
                    jr == null ? "n/a" : time(jr.median()),
                    jr == null ? "n/a" : String.format(Locale.ROOT, "%.2f", bridge / jr.median()));
        }
        System.out.println();
    }

    // For the plots: a line a size, microseconds a call (median); NaN where not measured.
    private static void writeData(List<Integer> sizes, List<Map<String, Series>> table) throws IOException {
        List<String> lines = new ArrayList<>(List.of("# size bridge jni_floor ruby_floor floor jruby"));
        for (int i = 0; i < sizes.size(); i++) {
            StringBuilder line = new StringBuilder(String.valueOf(sizes.get(i)));
            for (String key : new String[] {"bridge", "jniFloor", "rubyFloor", "floor", "jruby"}) {
                Series s = table.get(i).get(key);
                line.append(String.format(Locale.ROOT, " %.4f", s == null ? Double.NaN : s.median() / 1000));
            }
            lines.add(line.toString());
        }
        Files.write(Paths.get(DATA), lines, StandardCharsets.UTF_8);
    }

    // The bare bridge less both floors, split: the same calls in one native
    // loop never return to Java; the Ruby-only call crosses from Java with
    // no array calls.
    private static void printAlternation(List<Integer> sizes, List<Map<String, Series>> table) {
        for (int i = 0; i < sizes.size(); i++) {
            Map<String, Series> row = table.get(i);
            if (!row.containsKey("jniEach")) continue;
            double jni = row.get("jniFloor").median();
            double ruby = row.get("floorSwitch").median();
            double bare = row.get("bare").median();
            double each = row.get("jniEach").median();
            double rubyOnly = row.get("rubyOnly").median();
            double nothing = row.get("nothing").median();
            System.out.printf(Locale.ROOT, "%s: bare bridge - JNI floor - protect+switch floor = %.0f ns; in one native call, "
                    + "bare - JNI floor - protect+switch floor = %.0f ns; Java to Ruby with no arrays - empty native - protect+switch floor = %.0f ns%n",
                    sizeName(sizes.get(i)), bare - jni - ruby, each - (jni - nothing) - ruby, rubyOnly - nothing - ruby);
        }
        System.out.println();
    }

    // Runs vantrel-bench-ruby once for all sizes; its rows carry no path.
    private static Map<Integer, Series> rubyFloorRun(List<Integer> sizes) throws IOException, InterruptedException {
        Map<Integer, Series> rows = new LinkedHashMap<>();
        if (RUBY_FLOOR.isEmpty()) return rows;
        List<String> command = new ArrayList<>(List.of(RUBY_FLOOR, String.valueOf(ROUNDS), String.valueOf(ROUND_NANOS / 1_000_000)));
        for (int size : sizes) command.add(String.valueOf(size));
        Process process = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        try (BufferedReader out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = out.readLine()) != null; ) {
                String[] f = line.split(" ");
                if (f.length != 7 || !f[0].equals("RUBY_FLOOR")) continue;
                Series s = new Series("Ruby floor (C program)", null);
                s.perCall.add(Double.parseDouble(f[2]));
                s.minimum = Double.parseDouble(f[3]);
                s.maximum = Double.parseDouble(f[4]);
                s.iterations = Long.parseLong(f[5]);
                s.answer = Long.parseLong(f[6]);
                rows.put(Integer.parseInt(f[1]), s);
            }
        }
        if (process.waitFor() != 0 || rows.size() != sizes.size()) throw new IllegalStateException("the Ruby floor run failed");
        return rows;
    }

    private static void printDetails(List<Integer> sizes, List<Map<String, Series>> table) {
        System.out.println("Spread: min / median / max microseconds a call over the rounds (iterations a round)");
        for (int i = 0; i < sizes.size(); i++) {
            for (Series s : table.get(i).values()) {
                System.out.printf(Locale.ROOT, "  %-7s %-24s %10s / %10s / %10s  (%d)%n", sizeName(sizes.get(i)), s.name,
                        time(s.min()), time(s.median()), time(s.max()), s.iterations);
            }
        }
        System.out.println();
    }

    private static void residentGrowth(JNIHelloService hello) throws IOException {
        byte[] p = payload(100);
        long s = 0;
        for (int i = 0; i < 200_000; i++) s += hello.helloJNI(p).length;  // warm-up
        System.gc();
        long before = vmRss();
        long start = System.nanoTime();
        for (int i = 0; i < 1_000_000; i++) s += hello.helloJNI(p).length;
        long elapsed = System.nanoTime() - start;
        System.gc();
        long after = vmRss();
        sink += s;
        System.out.printf(Locale.ROOT, "VmRSS over 1,000,000 calls of 100 B after 200,000 warm-up calls: %d kB -> %d kB (%+d kB), %.3f us a call%n",
                before, after, after - before, elapsed / 1e3 / 1_000_000);
    }

    // In a fresh JVM, so that the size rounds above leave no heap behind.
    private static void rssRun() throws IOException, InterruptedException {
        Process process = new ProcessBuilder(childCommand("--rss")).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        try (BufferedReader out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = out.readLine()) != null; ) System.out.println(line + " (fresh JVM)");
        }
        if (process.waitFor() != 0) throw new IllegalStateException("the resident memory run failed");
    }

    private static long vmRss() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("\\D", ""));
        }
        throw new IOException("no VmRSS in /proc/self/status");
    }

    // Start-up can happen once per process: each figure comes from a fresh JVM.
    private static void startupRuns() throws IOException, InterruptedException {
        if (STARTUP_RUNS <= 0) return;
        List<double[]> bridge = new ArrayList<>();
        List<double[]> jruby = new ArrayList<>();
        for (int i = 0; i < STARTUP_RUNS; i++) {
            bridge.add(child("--startup-bridge"));
            if (!JRUBY_CLASSPATH.isEmpty()) jruby.add(child("--startup-jruby"));
        }
        System.out.printf(Locale.ROOT, "Start-up in %d fresh JVMs, median (min-max) ms:%n", STARTUP_RUNS);
        printStartup("  JNIRubyService.start()", bridge, 0);
        printStartup("  JNIHelloService.start()", bridge, 1);
        if (!jruby.isEmpty() && jruby.get(0) != null) printStartup("  JRuby: container, require, start", jruby, 0);
    }

    private static void printStartup(String name, List<double[]> runs, int column) {
        double[] v = runs.stream().filter(r -> r != null).mapToDouble(r -> r[column]).sorted().toArray();
        if (v.length == 0) return;
        System.out.printf(Locale.ROOT, "%-36s %8.2f (%.2f-%.2f)%n", name, v[v.length / 2], v[0], v[v.length - 1]);
    }

    private static List<String> childCommand(String mode) {
        List<String> command = new ArrayList<>(List.of(
                Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-Dbench.jruby.classpath=" + JRUBY_CLASSPATH,
                "-cp", System.getProperty("java.class.path")));
        String home = System.getProperty("jruby.home");
        if (home != null) command.add(1, "-Djruby.home=" + home);
        command.add("Bench");
        command.add(mode);
        return command;
    }

    private static double[] child(String mode) throws IOException, InterruptedException {
        Process process = new ProcessBuilder(childCommand(mode)).redirectError(ProcessBuilder.Redirect.DISCARD).start();
        double[] result = null;
        try (BufferedReader out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = out.readLine()) != null; ) {
                if (line.startsWith("STARTUP ")) {
                    String[] f = line.split(" ");
                    result = new double[] {Double.parseDouble(f[1]), f.length > 2 ? Double.parseDouble(f[2]) : 0};
                }
            }
        }
        if (process.waitFor() != 0 || result == null) throw new IllegalStateException("start-up run " + mode + " failed");
        return result;
    }

    private static void startupBridgeChild() {
        JNIRubyService ruby = new JNIRubyService();
        JNIHelloService hello = new JNIHelloService();  // loads the library before the clock starts
        long t0 = System.nanoTime();
        boolean started = ruby.start();
        long t1 = System.nanoTime();
        hello.start();
        long t2 = System.nanoTime();
        if (!started) System.exit(1);
        System.out.printf(Locale.ROOT, "STARTUP %.3f %.3f%n", (t1 - t0) / 1e6, (t2 - t1) / 1e6);
        hello.stop();
        ruby.stop();
    }

    private static void startupJRubyChild() throws Exception {
        long t0 = System.nanoTime();
        loadJRuby();
        long t1 = System.nanoTime();
        System.out.printf(Locale.ROOT, "STARTUP %.3f%n", (t1 - t0) / 1e6);
    }

    private static void printMachine() throws IOException {
        String cpu = "?";
        for (String line : Files.readAllLines(Paths.get("/proc/cpuinfo"))) {
            if (line.startsWith("model name")) {
                cpu = line.substring(line.indexOf(':') + 1).trim();
                break;
            }
        }
        System.out.printf("JVM: %s %s (%s), %d processors, max heap %d MiB; CPU: %s%n",
                System.getProperty("java.vm.name"), System.getProperty("java.runtime.version"),
                System.getProperty("java.vm.info"), Runtime.getRuntime().availableProcessors(),
                Runtime.getRuntime().maxMemory() >> 20, cpu);
    }
}
