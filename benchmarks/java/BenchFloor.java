/**
 * The native floor (libvantrel_bench_floor.so): HelloService#hello called
 * from C++ in this process with no JVM crossing per call. Call only from the
 * thread that started the interpreter, after JNIHelloService.start().
 */
// Native access is granted on the command line (scripts/bench.sh).
@SuppressWarnings("restricted")
final class BenchFloor {
    static final int PLAIN = 0;         // rb_intern per call, one rb_protect around the loop
    static final int CACHED_ID = 1;     // the method's ID interned once
    static final int PROTECT_EACH = 2;  // rb_protect around each rb_str_new and rb_funcallv
    static final int INTERN_ONLY = 4;   // rb_intern("hello") alone
    static final int SWITCH_EACH = 3;   // as PROTECT_EACH, each on a stack switch of its own, as the bridge
    static final int FENCE_EACH = 6;    // as SWITCH_EACH with a full memory fence after each call, as a JNI call makes
    static final int FENCE_ONLY = 7;    // the fence alone
    static final int JNI_EACH = 5;      // the bare bridge's whole call in a native loop: no return to Java between calls

    static {
        System.loadLibrary("vantrel_bench_floor");
    }

    private BenchFloor() {}

    /** Finds the loaded interpreter and HelloService.instance. */
    static native boolean prepare();

    /** Nanoseconds for iterations calls, or -1 when Ruby failed. */
    static native long run(byte[] payload, long iterations, int mode);

    /** The JNI floor: helloJNI's four array calls and no Ruby; a new array of answerLength bytes. */
    static native byte[] jniOnly(byte[] payload, int answerLength);

    /** The bare bridge: helloJNI's array calls and one protected call, with no checks; null when Ruby failed. */
    static native byte[] bare(byte[] payload);

    /** The bytes that rubyOnly hands to hello. */
    static native void setPayload(byte[] payload);

    /** The bare bridge's protected call with no array calls; the answer's length, or -1 when Ruby failed. */
    static native int rubyOnly();

    /** Returns value: the crossing from Java into a native and back, alone. */
    static native int nothing(int value);

    /** One call's result, or null when Ruby failed. */
    static native byte[] hello(byte[] payload);
}
