import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import sample.vantrel.RubyThread;

/**
 * Ruby's own threads while RubyThread waits for its next call, against the
 * same Ruby code in plain ruby: how many ticks a thread that ticks every
 * 10 ms makes over a time with no call (plain ruby's main thread sleeps
 * meanwhile), and how long a call that arrives at the idle RubyThread takes
 * to be answered, beside how long plain ruby's main thread, blocked in
 * Queue#pop, takes to wake for another thread's push, with Ruby's other
 * threads idle, ticking, or computing. Run from benchmarks/idle.
 *
 * System properties: bench.rounds (rounds of the tick count), bench.idleMillis
 * (the time of one), bench.handoffs (calls a case), bench.ruby (the plain ruby).
 */
public final class BenchIdle {
    private static final int ROUNDS = Integer.getInteger("bench.rounds", 7);
    private static final long IDLE_MILLIS = Long.getLong("bench.idleMillis", 1000);
    private static final int HANDOFFS = Integer.getInteger("bench.handoffs", 50);
    private static final long GAP_MILLIS = 20;
    private static final String RUBY = System.getProperty("bench.ruby", "ruby");
    private static final String[] CASES = {"none", "ticking", "computing"};

    public static void main(String[] args) throws Exception {
        RubyThread ruby = RubyThread.start();
        Map<String, double[]> embedded = new LinkedHashMap<>();
        embedded.put("none", handoffs(ruby));
        hello(ruby, "start");
        double[] ticks = new double[ROUNDS];
        for (int r = 0; r < ROUNDS; r++) {
            long before = Long.parseLong(hello(ruby, "ticks"));
            long started = System.nanoTime();
            Thread.sleep(IDLE_MILLIS);
            long after = Long.parseLong(hello(ruby, "ticks"));
            ticks[r] = (after - before) * IDLE_MILLIS * 1e6 / (System.nanoTime() - started);
        }
        embedded.put("ticking", handoffs(ruby));
        hello(ruby, "busy");
        embedded.put("computing", handoffs(ruby));
        ruby.close();

        List<Double> plainTicks = new ArrayList<>();
        Map<String, double[]> plain = new LinkedHashMap<>();
        Process process = new ProcessBuilder(RUBY, "plain.rb", String.valueOf(ROUNDS), String.valueOf(IDLE_MILLIS),
                String.valueOf(HANDOFFS), String.valueOf(GAP_MILLIS)).redirectErrorStream(true).start();
        try (BufferedReader in = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = in.readLine()) != null; ) {
                String[] words = line.trim().split(" ");
                if (words[0].equals("ticks")) {
                    plainTicks.add(Double.parseDouble(words[1]));
                } else if (words[0].equals("handoff")) {
                    plain.put(words[1], Arrays.stream(words, 2, words.length).mapToDouble(Double::parseDouble).toArray());
                } else {
                    throw new IllegalStateException(RUBY + " plain.rb: " + line);
                }
            }
        }
        if (process.waitFor() != 0) throw new IllegalStateException(RUBY + " plain.rb ended with " + process.exitValue());
        double[] plainTicked = plainTicks.stream().mapToDouble(Double::doubleValue).toArray();

        System.out.printf(Locale.ROOT, "Ruby's threads between calls: a Ruby thread that ticks every 10 ms, ticks over "
                + "%d ms with no call (plain ruby: its main thread sleeps), %d rounds, median (min-max)%n", IDLE_MILLIS, ROUNDS);
        System.out.println("| through RubyThread, between calls | plain ruby | ratio |");
        System.out.println("|---:|---:|---:|");
        System.out.printf(Locale.ROOT, "| %s | %s | %.2f |%n%n", BenchThreads.range(ticks, "%.1f"), BenchThreads.range(plainTicked, "%.1f"),
                BenchThreads.median(ticks) / BenchThreads.median(plainTicked));
        System.out.printf(Locale.ROOT, "A call arriving at the idle Ruby thread (every %d ms, %d calls): µs from hello "
                + "to its answer; plain ruby: µs from another thread's Queue#push to the main thread's pop; median (max)%n",
                GAP_MILLIS, HANDOFFS);
        System.out.println("| Ruby's other threads | through RubyThread | plain ruby |");
        System.out.println("|---|---:|---:|");
        for (String each : CASES) {
            System.out.printf(Locale.ROOT, "| %s | %.1f (%.1f) | %.1f (%.1f) |%n", each, BenchThreads.median(embedded.get(each)),
                    BenchThreads.max(embedded.get(each)), BenchThreads.median(plain.get(each)), BenchThreads.max(plain.get(each)));
        }
        System.out.println();
    }

    // Calls that each arrive after a pause, when the Ruby thread waits.
    private static double[] handoffs(RubyThread ruby) throws InterruptedException {
        double[] micros = new double[HANDOFFS];
        for (int i = 0; i < HANDOFFS; i++) {
            Thread.sleep(GAP_MILLIS);
            long started = System.nanoTime();
            hello(ruby, "x");
            micros[i] = (System.nanoTime() - started) / 1e3;
        }
        return micros;
    }

    private static String hello(RubyThread ruby, String text) {
        return new String(ruby.hello(text.getBytes(StandardCharsets.UTF_8)), StandardCharsets.UTF_8);
    }
}
