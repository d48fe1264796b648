import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStreamWriter;
import java.io.PrintWriter;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;
import sample.vantrel.RubyThread;

/**
 * RubyThread against helloJNI on the thread that owns Ruby: what the
 * hand-over adds to one caller's call, and the calls a second that 1, 4, 16
 * and 64 callers get in total against one thread calling helloJNI directly,
 * and the process's CPU time a call for both (all its threads, from the
 * JVM's own counter); last, the process's CPU use while nothing is called,
 * and what a hand-off between two threads that park costs without Ruby.
 * Run from the folder with the HelloService.rb to measure. Arguments:
 * payload sizes (bytes, or with K/M suffixes); the default is 16 64K 1M.
 *
 * System properties: bench.rounds, bench.roundMillis (as for Bench),
 * bench.callers (comma-separated caller counts), bench.data (a file for
 * the plots: one line a size and number of callers), bench.idleMillis (each
 * of the two idle rounds; 5000).
 */
public final class BenchThreads {
    private static final int ROUNDS = Integer.getInteger("bench.rounds", 7);
    private static final long ROUND_NANOS = Long.getLong("bench.roundMillis", 200) * 1_000_000L;
    private static final String DATA = System.getProperty("bench.data", "");
    private static final com.sun.management.OperatingSystemMXBean OS =
            (com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean();

    public static void main(String[] args) throws Exception {
        int[] sizes = Arrays.stream(args.length == 0 ? new String[] {"16", "64K", "1M"} : args)
                .mapToInt(Bench::parseSize).toArray();
        int[] callerCounts = Arrays.stream(System.getProperty("bench.callers", "1,4,16,64").split(","))
                .mapToInt(Integer::parseInt).toArray();
        RubyThread ruby = RubyThread.start();
        JNIHelloService direct = new JNIHelloService();
        System.out.printf(Locale.ROOT, "RubyThread: %d processors; rounds: %d after warm-up, ~%d ms each; figures are "
                + "medians (min-max)%n%n", Runtime.getRuntime().availableProcessors(), ROUNDS, ROUND_NANOS / 1_000_000);
        List<String> data = new ArrayList<>();
        List<String> manyRows = new ArrayList<>();
        System.out.println("One caller, microseconds a call: helloJNI on the Ruby thread, hello through RubyThread "
                + "from another thread, and what the hand-over adds");
        System.out.println("| payload | helloJNI on its thread | through RubyThread | added µs |");
        System.out.println("|---:|---:|---:|---:|");
        for (int size : sizes) {
            byte[] payload = Bench.payload(size);
            byte[] first = ruby.hello(payload);
            Bench.check("RubyThread", first, payload);
            Bench.check("helloJNI on the Ruby thread", ruby.call(() -> direct.helloJNI(payload)), payload);
            // The sample's answer grows with its count of greetings: lengths are checked from below.
            int answer = payload.length + "Hello, ".length();
            // The direct loop runs on the Ruby thread itself, within one call.
            long n = calibrate(ruby, direct, payload, answer);
            double[] own = new double[ROUNDS];
            double[] through = new double[ROUNDS];
            double[] added = new double[ROUNDS];
            for (int r = 0; r < 2; r++) {  // warm-up: Ruby's heap grows, the JIT compiles
                timeOwn(ruby, direct, payload, n, answer);
                timeThrough(ruby, payload, n, answer);
            }
            for (int r = 0; r < ROUNDS; r++) {
                own[r] = timeOwn(ruby, direct, payload, n, answer) / (double) n;
                through[r] = timeThrough(ruby, payload, n, answer) / (double) n;
                added[r] = through[r] - own[r];
            }
            System.out.printf(Locale.ROOT, "| %s | %s | %s | %s |%n", Bench.sizeName(size), range(own), range(through), range(added));
            for (int callers : callerCounts) {
                // Each round against a round of the direct calls just before,
                // so that both see the machine alike.
                double[] directRate = new double[ROUNDS];
                double[] rate = new double[ROUNDS];
                double[] ratio = new double[ROUNDS];
                double[] cpu = new double[ROUNDS];
                double[] directCpu = new double[ROUNDS];
                double[] cpuRatio = new double[ROUNDS];
                many(ruby, payload, answer, callers, new double[1], new double[1]);  // warm-up
                for (int r = 0; r < ROUNDS; r++) {
                    long cpu0 = OS.getProcessCpuTime();
                    directRate[r] = n * 1e9 / timeOwn(ruby, direct, payload, n, answer);
                    directCpu[r] = (OS.getProcessCpuTime() - cpu0) / 1e3 / n;
                    double[] oneCpu = new double[1];
                    double[] oneRate = new double[1];
                    many(ruby, payload, answer, callers, oneRate, oneCpu);
                    rate[r] = oneRate[0];
                    cpu[r] = oneCpu[0];
                    ratio[r] = rate[r] / directRate[r];
                    cpuRatio[r] = cpu[r] / directCpu[r];
                }
                manyRows.add(String.format(Locale.ROOT, "| %s | %d | %s | %s | %s | %s | %s | %s |", Bench.sizeName(size),
                        callers, range(directRate, "%.0f"), range(rate, "%.0f"), range(ratio, "%.2f"),
                        range(directCpu, "%.2f"), range(cpu, "%.2f"), range(cpuRatio, "%.2f")));
                data.add(String.format(Locale.ROOT, "%d %d %.1f %.1f %.1f %.1f %.4f %.3f %.3f %.3f %.3f %.3f", size,
                        callers, median(directRate), median(rate), min(rate), max(rate), median(own) / 1000,
                        median(through) / 1000, median(cpu), median(ratio), median(directCpu), median(cpuRatio)));
            }
        }
        System.out.println();
        System.out.println("Callers at once: calls a second in total through RubyThread, against one thread calling "
                + "helloJNI directly (on the Ruby thread), each round against a direct round just before it; CPU µs: the "
                + "process's CPU time a call (all its threads), direct and through RubyThread, and through over direct");
        System.out.println("| payload | callers | direct calls/s | through RubyThread calls/s | ratio | direct CPU µs a call "
                + "| through CPU µs a call | CPU ratio |");
        System.out.println("|---:|---:|---:|---:|---:|---:|---:|---:|");
        manyRows.forEach(System.out::println);
        System.out.println();
        idle();
        handOff();
        ruby.close();
        if (!DATA.isEmpty()) {
            try (PrintWriter out = new PrintWriter(new OutputStreamWriter(new FileOutputStream(DATA), StandardCharsets.UTF_8))) {
                out.println("# size callers direct_per_s through_per_s min max own_us through_us cpu_us ratio "
                        + "direct_cpu_us cpu_ratio");
                data.forEach(out::println);
            }
        }
    }

    // The process's CPU time over wall time while RubyThread waits for a
    // call and Ruby runs nothing, after the callers' threads have ended.
    private static void idle() throws InterruptedException {
        long millis = Long.getLong("bench.idleMillis", 5000);
        System.gc();
        Thread.sleep(200);
        double[] share = new double[2];
        for (int r = 0; r < share.length; r++) {
            long cpu0 = OS.getProcessCpuTime();
            long start = System.nanoTime();
            Thread.sleep(millis);
            share[r] = (OS.getProcessCpuTime() - cpu0) * 100.0 / (System.nanoTime() - start);
        }
        System.out.printf(Locale.ROOT, "Idle: the process used %s %% of one core, %d rounds of %d ms with no call%n%n",
                range(share, "%.2f"), share.length, millis);
    }

    // What any hand-over between two threads that park costs on this
    // machine, without Ruby: two threads taking turns, each parked until the
    // other wakes it.
    private static void handOff() throws InterruptedException {
        int n = 20_000;
        AtomicLong turn = new AtomicLong();
        Thread main = Thread.currentThread();
        double[] wall = new double[3];
        double[] cpu = new double[3];
        for (int r = -1; r < wall.length; r++) {  // the first round warms up
            turn.set(0);
            Thread other = new Thread(() -> {
                for (long i = 1; i < 2L * n; i += 2) {
                    while (turn.get() != i) LockSupport.park();
                    turn.set(i + 1);
                    LockSupport.unpark(main);
                }
            });
            long cpu0 = OS.getProcessCpuTime();
            long start = System.nanoTime();
            other.start();
            for (long i = 0; i < 2L * n; i += 2) {
                turn.set(i + 1);
                LockSupport.unpark(other);
                while (turn.get() != i + 2) LockSupport.park();
            }
            other.join();
            if (r < 0) continue;
            wall[r] = (System.nanoTime() - start) / 1e3 / (2.0 * n);
            cpu[r] = (OS.getProcessCpuTime() - cpu0) / 1e3 / (2.0 * n);
        }
        System.out.printf(Locale.ROOT, "A hand-off between two threads that park (LockSupport, no Ruby): %s µs, "
                + "of which the process's CPU time %s µs%n%n", range(wall, "%.2f"), range(cpu, "%.2f"));
    }

    // n so that a round of helloJNI on the Ruby thread takes ROUND_NANOS.
    private static long calibrate(RubyThread ruby, JNIHelloService direct, byte[] payload, int answer)
            throws Exception {
        long n = 1;
        while (true) {
            long t = timeOwn(ruby, direct, payload, n, answer);
            if (t >= ROUND_NANOS / 10) return Math.max(1, Math.round((double) n * ROUND_NANOS / t));
            n *= t < ROUND_NANOS / 1000 ? 16 : 4;
        }
    }

    // n calls of helloJNI on the Ruby thread, timed there.
    private static long timeOwn(RubyThread ruby, JNIHelloService direct, byte[] payload, long n, int answer)
            throws Exception {
        return ruby.call(() -> {
            long start = System.nanoTime();
            for (long i = 0; i < n; i++) {
                if (direct.helloJNI(payload).length < answer) throw new IllegalStateException("length");
            }
            return System.nanoTime() - start;
        });
    }

    private static long timeThrough(RubyThread ruby, byte[] payload, long n, int answer) {
        long start = System.nanoTime();
        for (long i = 0; i < n; i++) {
            if (ruby.hello(payload).length < answer) throw new IllegalStateException("length");
        }
        return System.nanoTime() - start;
    }

    // callers threads calling hello for a round; their total calls a second
    // and the process's CPU time a call.
    private static void many(RubyThread ruby, byte[] payload, int answer, int callers, double[] rate, double[] cpu)
            throws Exception {
        CyclicBarrier together = new CyclicBarrier(callers + 1);
        AtomicLong total = new AtomicLong();
        long[] deadline = new long[1];
        Thread[] threads = new Thread[callers];
        for (int t = 0; t < callers; t++) {
            threads[t] = new Thread(() -> {
                long calls = 0;
                try {
                    together.await();
                    while (System.nanoTime() < deadline[0]) {
                        if (ruby.hello(payload).length < answer) throw new IllegalStateException("length");
                        calls++;
                    }
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
                total.addAndGet(calls);
            });
            threads[t].start();
        }
        long cpu0 = OS.getProcessCpuTime();
        long start = System.nanoTime();
        deadline[0] = start + ROUND_NANOS;
        together.await();
        for (Thread t : threads) t.join();
        long elapsed = System.nanoTime() - start;
        long cpuUsed = OS.getProcessCpuTime() - cpu0;
        rate[0] = total.get() * 1e9 / elapsed;
        cpu[0] = cpuUsed / 1e3 / total.get();
    }

    private static double median(double[] v) {
        double[] s = v.clone();
        Arrays.sort(s);
        return s.length % 2 == 1 ? s[s.length / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
    }

    private static double min(double[] v) {
        return Arrays.stream(v).min().orElse(Double.NaN);
    }

    private static double max(double[] v) {
        return Arrays.stream(v).max().orElse(Double.NaN);
    }

    // Nanoseconds as microseconds: median (min-max).
    private static String range(double[] ns) {
        double[] us = Arrays.stream(ns).map(x -> x / 1000).toArray();
        return range(us, "%.3f");
    }

    private static String range(double[] v, String format) {
        return String.format(Locale.ROOT, format + " (" + format + "-" + format + ")", median(v), min(v), max(v));
    }
}
