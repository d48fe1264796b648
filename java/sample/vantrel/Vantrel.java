package sample.vantrel;

import java.io.File;
import java.io.IOException;
import java.io.PrintStream;
import java.lang.reflect.Method;
import java.net.URL;
import java.util.Enumeration;
import java.util.Set;
import java.util.TreeSet;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;

/**
 * What the library knows of itself and of Ruby: why a start was refused,
 * which Ruby runs, which copy of the library this is and where it came
 * from. Run as {@code java -jar sample.vantrel.jar}, it prints a diagnosis.
 *
 * <p>Each method loads the library as {@code JNIRubyService} does, and
 * throws its {@link UnsatisfiedLinkError} when that fails.
 */
public final class Vantrel {
    private Vantrel() {}

    /**
     * Why the last start of Ruby on this thread was refused: the text of the
     * library's line on standard error, without its "sample.vantrel: Ruby
     * not started: ". For a {@code JNIRubyService.start()} that returned
     * false; {@link RubyThread} throws it instead.
     *
     * @return the reason, or null when this thread's last start was not refused (or it made none)
     */
    public static String startFailure() {
        return NativeReport.lastStartFailure();
    }

    /**
     * The Ruby that runs in this process.
     *
     * @return it, or null while Ruby is not started
     */
    public static Running running() {
        String[] found = NativeReport.runningRuby();
        return found == null ? null : new Running(found[0], found[1], found[2]);
    }

    /**
     * The library's own version.
     *
     * @return "1.0.0", say
     */
    public static String version() {
        return NativeReport.ownLibrary()[0];
    }

    /**
     * The platform the library was built for, as the jar names its natives' folders.
     *
     * @return "linux-x86_64", say
     */
    public static String platform() {
        return NativeReport.ownLibrary()[1];
    }

    /**
     * The file the library was loaded from (for a copy taken out of the jar,
     * that copy, which is deleted once loaded).
     *
     * @return the file, or "" where the platform can't tell
     */
    public static String libraryFile() {
        return NativeReport.ownLibrary()[2];
    }

    /**
     * How the library was found: "the system property sample.vantrel.library",
     * "java.library.path" or "the jar".
     *
     * @return one of those
     */
    public static String loadedFrom() {
        return NativeReport.loadedFrom();
    }

    /** A started Ruby: its release and series, and its interpreter library. */
    public static final class Running {
        private final String version;
        private final String series;
        private final String library;

        Running(String version, String series, String library) {
            this.version = version;
            this.series = series;
            this.library = library;
        }

        /**
         * Its release, as RUBY_VERSION.
         *
         * @return "3.3.8", say
         */
        public String version() {
            return version;
        }

        /**
         * The series the library reads it as.
         *
         * @return "3.3", say
         */
        public String series() {
            return series;
        }

        /**
         * The interpreter library's file, as mapped.
         *
         * @return its path
         */
        public String library() {
            return library;
        }

        @Override
        public String toString() {
            return "Ruby " + version + " (series " + series + ") from " + library;
        }
    }

    /**
     * Prints the diagnosis on standard output: the library, the natives the
     * jar carries, every interpreter library the default choice tries and
     * which it chooses (or the one that {@code sample.vantrel.ruby} names),
     * the JVM and its native access; then starts Ruby once and prints its
     * version. Exits with 0 when Ruby started, 1 with the reason otherwise.
     *
     * @param args none are read
     */
    public static void main(String[] args) {
        PrintStream out = System.out;
        try {
            out.println("sample.vantrel " + version() + " for " + platform());
            out.println("library: " + libraryFile() + ", from " + loadedFrom());
        } catch (LinkageError e) {
            out.println("the library can't be loaded: " + e.getMessage());
            System.exit(1);
        }
        out.println("the jar carries natives for: " + jarPlatforms());
        out.println("JVM: " + System.getProperty("java.vm.name") + " " + System.getProperty("java.runtime.version")
                + " (" + System.getProperty("java.vm.vendor") + "), " + System.getProperty("java.home"));
        out.println("native access: " + nativeAccess());
        String named = System.getProperty("sample.vantrel.ruby");
        if (named != null && named.isEmpty()) named = null;
        out.println(named == null ? "interpreter libraries, in the order of the default choice:"
                : "interpreter library named by sample.vantrel.ruby, then the default choice's:");
        String[] choice = NativeReport.choice(named);
        for (int i = 0; i < choice.length - 1; i++) out.println("  " + choice[i]);
        out.println(choice[choice.length - 1]);
        NativeService ruby;
        try {
            ruby = (NativeService) Class.forName("JNIRubyService", true, Vantrel.class.getClassLoader())
                    .getConstructor().newInstance();
        } catch (Exception e) {
            out.println("Ruby not started: " + e);
            System.exit(1);
            return;
        }
        if (!ruby.start()) {
            out.println("Ruby not started: " + startFailure());
            System.exit(1);
        }
        out.println("started: " + running());
        ruby.stop();
        System.exit(0);
    }

    // The platform folders under natives/ in the jar this class came from.
    private static String jarPlatforms() {
        try {
            URL location = Vantrel.class.getProtectionDomain().getCodeSource().getLocation();
            Set<String> platforms = new TreeSet<String>();
            JarFile jar = new JarFile(new File(NativeReport.urlDecoded(location.getPath())));
            try {
                for (Enumeration<JarEntry> entries = jar.entries(); entries.hasMoreElements(); ) {
                    String[] parts = entries.nextElement().getName().split("/");
                    if (parts.length == 3 && parts[0].equals("natives") && !parts[2].isEmpty()) platforms.add(parts[1]);
                }
            } finally {
                jar.close();
            }
            StringBuilder listed = new StringBuilder();
            for (String platform : platforms) listed.append(listed.length() == 0 ? "" : ", ").append(platform);
            return platforms.isEmpty() ? "none" : listed.toString();
        } catch (IOException | RuntimeException e) {
            return "unknown, not run from a jar (" + e + ")";
        }
    }

    // Java 22 on restricts native access; the jar's manifest grants it to
    // itself under java -jar.
    private static String nativeAccess() {
        // The class files this JVM reads: 52 on Java 8, 66 on Java 22.
        String classes = System.getProperty("java.class.version", "0");
        int feature;
        try {
            int dot = classes.indexOf('.');
            feature = Integer.parseInt(dot < 0 ? classes : classes.substring(0, dot)) - 44;
        } catch (NumberFormatException unknown) {
            feature = 0;
        }
        if (feature < 22) return "not restricted by this JVM";
        try {
            Object module = Class.class.getMethod("getModule").invoke(Vantrel.class);
            Method enabled = module.getClass().getMethod("isNativeAccessEnabled");
            return (Boolean) enabled.invoke(module) ? "granted" : "not granted (--enable-native-access=ALL-UNNAMED grants it)";
        } catch (NoSuchMethodException notRestricted) {
            return "not restricted by this JVM";
        } catch (Exception e) {
            return "unknown (" + e + ")";
        }
    }
}
