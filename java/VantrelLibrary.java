import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URL;
import java.util.Locale;

/**
 * Loads the native library for {@link JNIRubyService} and
 * {@link JNIHelloService}, once per class loader. In this order: the file
 * that the system property {@value #PROPERTY} names; {@code sample.vantrel}
 * on {@code java.library.path}; the running platform's copy inside this jar,
 * under {@code natives/<os>-<arch>/}.
 */
final class VantrelLibrary {
    static final String PROPERTY = "sample.vantrel.library";
    private static final String NAME = "sample.vantrel";
    private static boolean loaded;
    // How it was found, for sample.vantrel.Vantrel.loadedFrom().
    private static String source;

    private VantrelLibrary() {}

    static synchronized void load() {
        if (loaded) return;
        settleChildSignal();
        String named = System.getProperty(PROPERTY);
        if (named != null && !named.isEmpty()) {
            loadFile(new File(named).getAbsolutePath());
            source = "the system property " + PROPERTY;
        } else {
            try {
                System.loadLibrary(NAME);
                source = "java.library.path";
            } catch (UnsatisfiedLinkError notOnPath) {
                loadFromJar(notOnPath);
                source = "the jar";
            }
        }
        loaded = true;
    }

    // The JDK's process class sets SIGCHLD to its default when it
    // initialises (UNIXProcess in Java 8, ProcessImpl from Java 9 on). Done
    // while Ruby runs, that would take Ruby's handler away, and Ruby's
    // system, backticks and Process.wait would wait forever: initialised
    // here, before Ruby can have started.
    private static void settleChildSignal() {
        for (String processClass : new String[] {"java.lang.UNIXProcess", "java.lang.ProcessImpl"}) {
            try {
                Class.forName(processClass, true, null);
            } catch (ClassNotFoundException | LinkageError notThisJvm) {
                // this JDK's process class is the other one
            }
        }
    }

    /** The platform as the jar names it: linux-x86_64, linux-aarch64, windows-x86, ... */
    static String platform() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ENGLISH);
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ENGLISH);
        if (os.startsWith("windows")) {
            os = "windows";
        } else if (os.startsWith("mac")) {
            os = "macos";
        } else {
            os = os.replaceAll("[^a-z0-9]+", "");
        }
        switch (arch) {
            case "amd64":
            case "x86_64":
                arch = "x86_64";
                break;
            case "arm64":
            case "aarch64":
                arch = "aarch64";
                break;
            case "i386":
            case "i486":
            case "i586":
            case "i686":
            case "x86":
                arch = "x86";
                break;
            default:
                arch = arch.replaceAll("[^a-z0-9_]+", "");
        }
        return os + "-" + arch;
    }

    private static void loadFile(String path) {
        try {
            System.load(path);
        } catch (UnsatisfiedLinkError e) {
            UnsatisfiedLinkError named = new UnsatisfiedLinkError(
                    "the " + NAME + " library that " + PROPERTY + " names can't be loaded: " + e.getMessage());
            named.initCause(e);
            throw named;
        }
    }

    private static void loadFromJar(UnsatisfiedLinkError notOnPath) {
        String platform = platform();
        String resource = "natives/" + platform + "/" + System.mapLibraryName(NAME);
        URL url = VantrelLibrary.class.getResource("/" + resource);
        if (url == null) {
            UnsatisfiedLinkError none = new UnsatisfiedLinkError("no " + NAME + " library for this platform ("
                    + platform + "): none on java.library.path (" + System.getProperty("java.library.path")
                    + "), none in the jar (" + resource + "), and no system property " + PROPERTY
                    + ". Put the folder holding " + System.mapLibraryName(NAME)
                    + " on java.library.path, use a sample.vantrel.jar built with the library for " + platform
                    + ", or name the library file with -D" + PROPERTY + "=<file>");
            none.initCause(notOnPath);
            throw none;
        }
        // A copy of this JVM's own: two JVMs never write or load one file.
        // java.io alone: the class libraries of small JVMs have no java.nio.file.
        File reserved = null;
        File folder = null;
        File copy = null;
        try {
            reserved = File.createTempFile(NAME + "-", "");
            folder = new File(reserved.getPath() + ".d");
            if (!folder.mkdir()) throw new IOException("can't make " + folder);
            copy = new File(folder, System.mapLibraryName(NAME));
            try (InputStream in = url.openStream(); OutputStream out = new FileOutputStream(copy)) {
                byte[] buffer = new byte[64 * 1024];
                for (int n; (n = in.read(buffer)) > 0; ) out.write(buffer, 0, n);
            }
            System.load(copy.getAbsolutePath());
        } catch (IOException e) {
            UnsatisfiedLinkError failed = new UnsatisfiedLinkError(
                    "can't copy " + resource + " out of the jar into " + System.getProperty("java.io.tmpdir")
                    + ": " + e);
            failed.initCause(e);
            throw failed;
        } finally {
            // Linux keeps a loaded library mapped after its file is gone;
            // Windows refuses to delete a loaded DLL, which then stays.
            remove(copy);
            remove(folder);
            remove(reserved);
        }
    }

    private static void remove(File file) {
        if (file != null && file.exists()) file.delete();
    }
}
