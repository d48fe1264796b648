package sample.vantrel;

import java.io.UnsupportedEncodingException;
import java.lang.reflect.Field;
import java.lang.reflect.Method;

/**
 * The library's answers about its starts, for {@link Vantrel} and
 * {@link RubyThread}; and where it hands a refused start's reason to the
 * JVM's logging.
 */
final class NativeReport {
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
        return why == null ? null : text(why);
    }

    /** The release, the series and the interpreter library's file; null while stopped. */
    static String[] runningRuby() {
        byte[] lines = running();
        return lines == null ? null : text(lines).split("\n", -1);
    }

    /** The library's version, its platform and the file it was loaded from. */
    static String[] ownLibrary() {
        return text(library()).split("\n", -1);
    }

    /** The default choice, or the named library's, one line a file tried, then what it chooses. */
    static String[] choice(String named) {
        return text(survey(named == null ? null : bytes(named))).split("\n");
    }

    /** On the thread that started Ruby: folders (none empty, none with a line break) first on $LOAD_PATH, in order. */
    static void putFirstOnLoadPath(String[] folders) {
        StringBuilder joined = new StringBuilder();
        for (String folder : folders) joined.append(joined.length() == 0 ? "" : "\n").append(folder);
        prependLoadPath(bytes(joined.toString()));
    }

    // UTF-8 by name: the class library of small JVMs (Avian's) has no java.nio.charset.
    private static String text(byte[] utf8) {
        try {
            return new String(utf8, "UTF-8");
        } catch (UnsupportedEncodingException never) {
            throw new IllegalStateException(never);
        }
    }

    /** A URL's path, its %XX escapes decoded as UTF-8. */
    static String urlDecoded(String path) {
        byte[] decoded = new byte[path.length() * 3];
        int length = 0;
        for (int i = 0; i < path.length(); i++) {
            char c = path.charAt(i);
            if (c == '%' && i + 2 < path.length()) {
                decoded[length++] = (byte) Integer.parseInt(path.substring(i + 1, i + 3), 16);
                i += 2;
            } else {
                byte[] encoded = bytes(String.valueOf(c));
                System.arraycopy(encoded, 0, decoded, length, encoded.length);
                length += encoded.length;
            }
        }
        byte[] exact = new byte[length];
        System.arraycopy(decoded, 0, exact, 0, length);
        return text(exact);
    }

    private static byte[] bytes(String text) {
        try {
            return text.getBytes("UTF-8");
        } catch (UnsupportedEncodingException never) {
            throw new IllegalStateException(never);
        }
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
        String message = "Ruby not started: " + text(why);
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
