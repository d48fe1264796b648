import java.util.Locale;

/**
 * One kind of call in a loop, for a cache simulator to count: scripts/bench-icache.sh runs it
 * twice under cachegrind with two counts and takes the difference a call. Kinds: bridge
 * (helloJNI), bare (the bare bridge), jni (the JNI floor), ruby (Java to Ruby with no array
 * calls), floor (the floor with a protected call and switch each, in one native call), each
 * (the bare bridge's calls in one native call).
 */
final class CacheLoop {
    private CacheLoop() {}

    public static void main(String[] args) {
        if (args.length != 2) throw new IllegalArgumentException("usage: CacheLoop KIND CALLS");
        String kind = args[0];
        long calls = Long.parseLong(args[1]);
        JNIRubyService ruby = new JNIRubyService();
        JNIHelloService hello = new JNIHelloService();
        if (!ruby.start()) throw new IllegalStateException("no Ruby interpreter library");
        hello.start();
        if (!BenchFloor.prepare()) throw new IllegalStateException("the floor found no loaded interpreter or service");
        byte[] payload = new byte[16];
        BenchFloor.setPayload(payload);
        int answer = hello.helloJNI(payload).length;
        long sum = 0;
        // The same warm-up in both runs, so that the difference is the calls alone.
        for (long n : new long[] {20_000, calls}) {
            switch (kind) {
                case "bridge": for (long i = 0; i < n; i++) sum += hello.helloJNI(payload).length; break;
                case "bare": for (long i = 0; i < n; i++) sum += BenchFloor.bare(payload).length; break;
                case "jni": for (long i = 0; i < n; i++) sum += BenchFloor.jniOnly(payload, answer).length; break;
                case "ruby": for (long i = 0; i < n; i++) sum += BenchFloor.rubyOnly(); break;
                case "floor": sum += BenchFloor.run(payload, n, BenchFloor.SWITCH_EACH) < 0 ? -1 : n; break;
                case "each": sum += BenchFloor.run(payload, n, BenchFloor.JNI_EACH) < 0 ? -1 : n; break;
                default: throw new IllegalArgumentException("unknown kind " + kind);
            }
        }
        if (sum < 0) throw new IllegalStateException("a Ruby call failed");
        System.out.printf(Locale.ROOT, "%s %d%n", kind, sum);
        hello.stop();
        ruby.stop();
    }
}
