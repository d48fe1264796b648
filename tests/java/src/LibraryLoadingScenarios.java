import java.io.File;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.LinkedHashSet;
import java.util.Set;

/**
 * Loads the library as this JVM's options say, for {@link LibraryLoadingTest}
 * and {@link ArchitectureTest}: prints the library files mapped into the
 * process, then what Ruby reports. With "two-loaders", also starts Ruby
 * from the classes of the jar in a second class loader, which loads a
 * second copy of the library; with "preloaded", Java loads a library of its own first, after the
 * interpreter library that LD_PRELOAD mapped.
 */
public final class LibraryLoadingScenarios {
    public static void main(String[] args) throws Exception {
        try {
            JNIHelloService hello = new JNIHelloService();
            JNIRubyService ruby = new JNIRubyService();
            for (String file : mappedLibraries()) say("mapped: " + file);
            boolean preloaded = args.length > 0 && args[0].equals("preloaded");
            // A library of Java's, loaded after the interpreter library that another component mapped.
            String javas = System.getProperty("vantrel.signalCaller");
            if (preloaded) System.load(javas);
            say("start: " + ruby.start());
            say("hello start: " + hello.start());
            if (preloaded) {
                say("java's library calls libc's sigaction: " + new String(hello.helloJNI(("ruby:require 'fiddle';"
                        + " Fiddle::Function.new(Fiddle.dlopen('" + javas + "')['vantrel_test_sigaction_is_libc'], [],"
                        + " Fiddle::TYPE_INT).call.to_s").getBytes(StandardCharsets.UTF_8)), StandardCharsets.UTF_8));
            }
            say("ruby platform: " + new String(hello.helloJNI("ruby:RUBY_PLATFORM".getBytes(StandardCharsets.UTF_8)),
                    StandardCharsets.UTF_8));
            say("ruby version: " + new String(hello.helloJNI("ruby:RUBY_VERSION".getBytes(StandardCharsets.UTF_8)),
                    StandardCharsets.UTF_8));
        } catch (UnsatisfiedLinkError e) {
            say("UnsatisfiedLinkError: " + e.getMessage());
            return;
        }
        if (args.length > 0 && args[0].equals("two-loaders")) {
            URL jar = null;
            for (String entry : System.getProperty("java.class.path").split(File.pathSeparator)) {
                if (entry.endsWith("sample.vantrel.jar")) jar = new File(entry).toURI().toURL();
            }
            try (URLClassLoader other = new URLClassLoader(new URL[] {jar}, ClassLoader.getSystemClassLoader().getParent())) {
                Class<?> type = Class.forName("JNIRubyService", true, other);
                Object second = type.getConstructor().newInstance();
                say("second loader start: " + type.getMethod("start").invoke(second));
            }
            say("mapped files: " + mappedLibraries().size());
            say("first still answers: " + new String(
                    new JNIHelloService().helloJNI("ruby:'yes'".getBytes(StandardCharsets.UTF_8)), StandardCharsets.UTF_8));
        }
    }

    /** The files named like the library in /proc/self/maps, each once. */
    private static Set<String> mappedLibraries() throws Exception {
        Set<String> files = new LinkedHashSet<>();
        for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
            int slash = line.indexOf('/');
            // Java 8 maps the jars on the class path too.
            if (slash >= 0 && line.contains("libsample.vantrel")) files.add(line.substring(slash));
        }
        return files;
    }

    private static void say(String line) {
        LifecycleScenarios.say(line);
    }
}
