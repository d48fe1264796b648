package sample.vantrel;

import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.nio.charset.Charset;

/**
 * The library's answers about its starts, for {@link Vantrel} and
 * {@link RubyThread}; and where it hands a refused start's reason to the
 * JVM's logging.
 */
final class NativeReport {
    private static final Charset UTF_8 = Charset.forName("UTF-8");
    static final String LOGGER = "sample.vantrel";

    static {
        // The library of this class loader, as the unnamed package's classes load it.
        try {
            Class.forName("JNIRubyService", true, NativeReport.class.getClassLoader());
        } catch (ClassNotFoundException e) {
            NoClassDefFoundError missing = new NoClassDefFoundError("JNIRubyService: " + e);
            missing.initCause(e);
            throw missing;
        }
    }

    private NativeReport() {}

    private static native byte[] startFailure();

    private static native byte[] running();

    private static native byte[] library();

    private static native byte[] survey(byte[] named);

    private static native void prependLoadPath(byte[] folders);

    /** Why the last start on this thread was refused; null when it was not. */
    static String lastStartFailure() {
        byte[] why = startFailure();
        return why == null ? null : new String(why, UTF_8);
    }

    /** The release, the series and the interpreter library's file; null while stopped. */
    static String[] runningRuby() {
        byte[] lines = running();
        return lines == null ? null : new String(lines, UTF_8).split("\n", -1);
    }

    /** The library's version, its platform and the file it was loaded from. */
    static String[] ownLibrary() {
        return new String(library(), UTF_8).split("\n", -1);
    }

    /** The default choice, or the named library's, one line a file tried, then what it chooses. */
    static String[] choice(String named) {
        return new String(survey(named == null ? null : named.getBytes(UTF_8)), UTF_8).split("\n");
    }

    /** On the thread that started Ruby: folders (none empty, none with a line break) first on $LOAD_PATH, in order. */
    static void putFirstOnLoadPath(String[] folders) {
        StringBuilder joined = new StringBuilder();
        for (String folder : folders) joined.append(joined.length() == 0 ? "" : "\n").append(folder);
        prependLoadPath(joined.toString().getBytes(UTF_8));
    }

    /** How VantrelLibrary found the library: "the jar", "java.library.path" or the property. */
    static String loadedFrom() {
        try {
            Field source = Class.forName("VantrelLibrary", false, NativeReport.class.getClassLoader())
                    .getDeclaredField("source");
            source.setAccessible(true);
            return String.valueOf(source.get(null));
        } catch (Exception | LinkageError unknown) {
            return "unknown (" + unknown + ")";
        }
    }

    // Called by the library when it refuses a start, after its line on
    // standard error; never throws into it. INFO: the caller learns of the
    // refusal from start itself.
    static void refused(byte[] why) {
        String message = "Ruby not started: " + new String(why, UTF_8);
        try {
            try {
                Class<?> level = Class.forName("java.lang.System$Logger$Level");
                Object logger = System.class.getMethod("getLogger", String.class).invoke(null, LOGGER);
                Method log = Class.forName("java.lang.System$Logger").getMethod("log", level, String.class);
                log.invoke(logger, level.getField("INFO").get(null), message);
                return;
            } catch (ClassNotFoundException | NoSuchMethodException beforeJava9) {
                // java.util.logging below
            }
            java.util.logging.Logger.getLogger(LOGGER).info(message);
        } catch (Throwable noLogging) {
            // A class library without logging (Avian's): the line on standard error is all.
        }
    }
}
