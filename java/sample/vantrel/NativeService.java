package sample.vantrel;

/**
 * The natives' classes as {@link RubyThread} drives them: Ruby's
 * ({@code JNIRubyService}) and the Ruby service object's
 * ({@code JNIHelloService}). They stay in the unnamed package, to which the
 * library's exported native names are bound and which no class of a named
 * package can name; they implement this instead. Applications use
 * {@link RubyThread}, which calls these on the thread that owns Ruby.
 */
public interface NativeService {
    /**
     * Starts it.
     *
     * @return false when it could not be started, true when it runs
     */
    boolean start();

    /**
     * Stops it.
     *
     * @return false when it was not running or could not be stopped
     */
    boolean stop();

    /** Calls its {@code fail}. */
    void fail();

    /** The service object, which also answers hello calls. */
    interface Hello extends NativeService {
        /**
         * Hands the bytes to the service's {@code hello} and returns what it
         * answers, byte for byte.
         *
         * @param bytes what Ruby gets as a String
         * @return the bytes of the String that Ruby gives back
         */
        byte[] helloJNI(byte[] bytes);
    }
}
