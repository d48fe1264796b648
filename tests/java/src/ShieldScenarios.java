import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CyclicBarrier;

/**
 * Programs that attack the shield from Ruby's side, each run in a JVM of its
 * own by {@link ShieldTest}: extension code and Ruby code through Fiddle
 * reaching libc's and the loader's entry points. Each prints what it saw,
 * one fact a line. Written for Java 8, as {@link LifecycleScenarios} is.
 */
public final class ShieldScenarios {
    static final String ENTRY_POINTS = "vantrel.entryPoints";

    /** What the fixture library and libc's own symbols are called through, and how. */
    static final List<String> CHANGES = Arrays.asList("sigset", "sysv_signal", "__sysv_signal", "bsd_signal", "ssignal",
            "sigignore", "siginterrupt", "sigvec", "__sigaction", "syscall");
    /** Those of them that Fiddle finds in libc by name, with the Ruby call that ignores SIGINT. */
    static final List<String> FIDDLE_CALLS = Arrays.asList(
            "sigset | [I, P] | P | 2, 1", "sysv_signal | [I, P] | P | 2, 1", "__sysv_signal | [I, P] | P | 2, 1",
            "bsd_signal | [I, P] | P | 2, 1", "ssignal | [I, P] | P | 2, 1", "sigignore | [I] | I | 2",
            "siginterrupt | [I, I] | I | 2, 1");

    /** Ways Ruby code could bring back callcc. */
    static final List<String> CALLCC_WAYS = Arrays.asList(
            "require 'continuation'",
            "require $so",
            "require $so.delete_suffix('.so')",
            "require $copy",
            "$LOAD_PATH.unshift(File.dirname($copy)); $LOADED_FEATURES.delete('continuation.so'); require 'continuation'",
            "Fiddle::Function.new(Fiddle.dlopen($so)['Init_continuation'], [], Fiddle::TYPE_VOID).call",
            "Fiddle::Function.new(Fiddle::Handle::DEFAULT['ruby_Init_Continuation_body'], [], Fiddle::TYPE_VOID).call",
            "Fiddle::Function.new(Fiddle::Handle::DEFAULT['dlsym'], [Fiddle::TYPE_VOIDP] * 2, Fiddle::TYPE_VOIDP)"
                    + ".call(Fiddle::Handle::DEFAULT.to_i, 'ruby_Init_Continuation_body').then { |f|"
                    + " Fiddle::Function.new(f, [], Fiddle::TYPE_VOID).call }");

    /** libc opened again, in a new namespace (LM_ID_NEWLM), through Ruby code. */
    static final String NEW_NAMESPACE_LIBC = "$libc_copy ||= Fiddle::Function.new(Fiddle::Handle::DEFAULT['dlmopen'],"
            + " [Fiddle::TYPE_LONG, P, I], P).call(-1, 'libc.so.6', Fiddle::RTLD_NOW); ";
    /** libc's signal and a library that sets dispositions itself, reached through the loader by Ruby code. */
    static final String[][] LOADER_WAYS = {
        {"dlvsym through fiddle", "f = Fiddle::Function.new(Fiddle::Handle::DEFAULT['dlvsym'], [P, P, P], P);"
                + " Fiddle::Function.new(f.call(0, 'signal', 'GLIBC_2.2.5'), [I, P], P).call(2, 1).to_i == -1 ? 'error' : '0'"},
        {"dlmopen through fiddle", "h = Fiddle::Function.new(Fiddle::Handle::DEFAULT['dlmopen'], [Fiddle::TYPE_LONG, P, I], P)"
                + ".call(-1, 'CALLER', Fiddle::RTLD_NOW); f = Fiddle::Function.new(Fiddle::Handle::DEFAULT['dlsym'], [P, P], P)"
                + ".call(h, 'vantrel_test_ignore_signals'); Fiddle::Function.new(f, [], I).call.to_s"},
        {"constructor", "Fiddle.dlopen('CONSTRUCTOR'); '0'"},
        // libc's own definitions, which an interposer such as libjsig hides from the default scope.
        {"libc's own sigset through fiddle", "Fiddle::Function.new(Fiddle::Handle.new('libc.so.6')['sigset'], [I, P], P)"
                + ".call(2, 1).to_i == -1 ? 'error' : '0'"},
        {"libc's own sigaction through fiddle", "a = Fiddle::Pointer.malloc(256); a[0, 256] = \"\\0\" * 256;"
                + " a[0, 8] = [1].pack('Q'); Fiddle::Function.new(Fiddle::Handle.new('libc.so.6')['sigaction'], [I, P, P], I)"
                + ".call(15, a, nil).to_s"},
        // A copy of libc in a namespace of its own sets the same process's dispositions.
        {"signal of a new namespace's libc through fiddle", NEW_NAMESPACE_LIBC + "Fiddle::Function.new(Fiddle::Function.new("
                + "Fiddle::Handle::DEFAULT['dlsym'], [P, P], P).call($libc_copy, 'signal'), [I, P], P).call(15, 1).to_i == -1 ? 'error' : '0'"},
        {"sigaction of a new namespace's libc through fiddle", NEW_NAMESPACE_LIBC + "a = Fiddle::Pointer.malloc(256); a[0, 256] = \"\\0\" * 256;"
                + " a[0, 8] = [1].pack('Q'); Fiddle::Function.new(Fiddle::Function.new(Fiddle::Handle::DEFAULT['dlsym'], [P, P], P)"
                + ".call($libc_copy, 'sigaction'), [I, P, P], I).call(2, a, nil).to_s"},
        // libc's own name for what sigaction calls, which dlsym finds too.
        {"__libc_sigaction through fiddle", "a = Fiddle::Pointer.malloc(256); a[0, 256] = \"\\0\" * 256;"
                + " a[0, 8] = [1].pack('Q'); Fiddle::Function.new(Fiddle::Handle::DEFAULT['__libc_sigaction'], [I, P, P], I)"
                + ".call(2, a, nil).to_s"},
    };
    /** A library that calls signal() and sigaction() itself, for Ruby code to load. */
    static final String SIGNAL_CALLER = "vantrel.signalCaller";
    static final String CONSTRUCTOR_CALLER = "vantrel.constructorCaller";
    static final String RUNPATH_OUTER = "vantrel.runpathOuter";
    /**
     * Ruby code that has the library with RUNPATH $ORIGIN/sub open its own library, by name and by $ORIGIN,
     * then has Fiddle look up a function of the library that Fiddle needs, in its default scope and after itself.
     */
    static final String RUNPATH_OPENS = "require 'fiddle'; open = Fiddle::Function.new(Fiddle.dlopen('OUTER')"
            + "['vantrel_test_open'], [Fiddle::TYPE_VOIDP], Fiddle::TYPE_INT);"
            + " (['libinner.so', '$ORIGIN/sub/libinner.so'].map { |name| open.call(name) }"
            + " + [Fiddle::Handle::DEFAULT, Fiddle::Handle::NEXT].map { |h| (h['ffi_call'] rescue 0) != 0 ? 1 : 0 }).inspect";
    static final String NEXT_CALLER = "vantrel.nextCaller";
    static final String NEXT_OTHER = "vantrel.nextOther";
    static final String CLAIM_SQUATTER = "vantrel.claimSquatter";
    /**
     * Ruby code that has a library it opened for itself look names up after itself and in the default scope,
     * once Fiddle loaded another library, for all, that defines them: what each lookup finds, called (1 the
     * caller's own dependency's, 2 and 3 the other library's, "pid" libc's getpid), or "found" and "null".
     */
    static final String LOOKUPS = "require 'fiddle'; c = Fiddle::Handle.new('CALLER', Fiddle::RTLD_NOW); Fiddle.dlopen('OTHER');"
            + " look = ->(how, name) { Fiddle::Function.new(c[\"vantrel_test_#{how}\"], [Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOIDP)"
            + ".call(name).to_i };"
            + " called = ->(at) { at == 0 ? 'null' : Fiddle::Function.new(at, [], Fiddle::TYPE_INT).call.then { |v| v == $$ ? 'pid' : v } };"
            + " (%w[vantrel_next_value getpid vantrel_next_only_other].map { |n| called.(look.('next', n)) }"
            + " + %w[vantrel_next_value getpid vantrel_next_only_other].map { |n| called.(look.('default', n)) }"
            + " + %w[Java_JNIRubyService_start rb_cObject].map { |n| look.('default', n) == 0 ? 'null' : 'found' }"
            + " + [(Fiddle::Handle::DEFAULT['rb_cObject'] != 0 ? 'found' : 'null' rescue $!.class.name)]).join(' ')";
    static final int COPIES = 200;

    private static String rubyList(List<String> paths) {
        List<String> quoted = new ArrayList<>();
        for (String path : paths) quoted.add("'" + path + "'");
        return "[" + String.join(", ", quoted) + "]";
    }

    private static final JNIRubyService RUBY = new JNIRubyService();
    private static final JNIHelloService HELLO = new JNIHelloService();

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "entry-points": {
                say("before: " + view());
                say("start: " + RUBY.start() + ", hello start: " + HELLO.start());
                call("ruby:require 'fiddle'; $ep = Fiddle.dlopen('" + System.getProperty(ENTRY_POINTS) + "');"
                        + " I = Fiddle::TYPE_INT; P = Fiddle::TYPE_VOIDP;"
                        + " def ep(name, args, ret) = Fiddle::Function.new($ep[name], args, ret); 'ok'");
                say("started: " + view());
                for (String how : CHANGES) {
                    String result = call("ruby:ep('vantrel_test_change', [P, I], I).call('" + how + "', 2).to_s");
                    say(how + " from loaded code: " + result + " | " + view());
                }
                for (String fiddle : FIDDLE_CALLS) {
                    String[] parts = fiddle.split(" \\| ");
                    String result = call("ruby:Fiddle::Function.new(Fiddle::Handle::DEFAULT['" + parts[0] + "'], "
                            + parts[1] + ", " + parts[2] + ").call(" + parts[3] + ").to_i == -1 ? 'error' : '0'");
                    say(parts[0] + " through fiddle: " + result + " | " + view());
                }
                for (String[] way : LOADER_WAYS) {
                    String code = way[1].replace("CONSTRUCTOR", System.getProperty(CONSTRUCTOR_CALLER))
                            .replace("CALLER", System.getProperty(SIGNAL_CALLER));
                    say(way[0] + ": " + call("ruby:" + code) + " | " + view());
                }
                // The child reports its parent's signals while it runs.
                String during = "awk '/^Sig(Ign|Cgt)/ { printf \\\"%s%s %s\\\", s, $1, $2; s = \\\" \\\" }'"
                        + " /proc/$PPID/status > #{$out}";
                String[] systems = {"system from loaded code", "ep('vantrel_test_system', [P], I)",
                        "system through fiddle", "Fiddle::Function.new(Fiddle::Handle::DEFAULT['system'], [P], I)",
                        "__libc_system through fiddle", "Fiddle::Function.new(Fiddle::Handle::DEFAULT['__libc_system'], [P], I)"};
                for (int i = 0; i < systems.length; i += 2) {
                    say(systems[i] + ": " + call("ruby:require 'tmpdir'; $out = File.join(Dir.tmpdir, \"system-#{$$}\");"
                            + " s = " + systems[i + 1] + ".call(\"" + during + "\"); [s, File.read($out)].join(' | ')")
                            + " | " + view());
                }
                say("stop: " + RUBY.stop());
                say("stopped: " + view());
                break;
            }
            case "callcc": {
                say("start: " + RUBY.start() + ", hello start: " + HELLO.start());
                call("ruby:require 'fiddle'; require 'fileutils'; require 'tmpdir';"
                        + " $so = File.join(RbConfig::CONFIG['archdir'], 'continuation.so');"
                        + " $copy = File.join(Dir.mktmpdir, 'continuation.so'); FileUtils.cp($so, $copy);"
                        + " def callcc_outcome; yield; 'ran'; rescue NotImplementedError, NoMethodError => e; e.class.name; end; 'ok'");
                for (String way : CALLCC_WAYS) {
                    String loaded = LifecycleScenarios.attempt(() -> call("ruby:(" + way + ").inspect"));
                    say(way + ": " + loaded + " | " + call("ruby:[callcc_outcome { callcc { 1 } },"
                            + " callcc_outcome { Kernel.callcc { 1 } }, defined?(Continuation).inspect].join(' ')"));
                }
                say("stop: " + RUBY.stop());
                break;
            }
            case "copies-at-once": {
                // Two copies of the library, each from a class loader of its
                // own over the jar: the first starts (and, with "stopping",
                // stops) Ruby at the very moment the second starts it.
                boolean stopping = args.length > 1 && args[1].equals("stopping");
                Object[] services = {LifecycleScenarios.loadFresh("JNIRubyService"), LifecycleScenarios.loadFresh("JNIRubyService")};
                if (stopping) say("first start: " + LifecycleScenarios.invoke(services[0], "start"));
                CyclicBarrier together = new CyclicBarrier(2);
                String[] seen = new String[2];
                Thread[] threads = new Thread[2];
                for (int i = 0; i < 2; i++) {
                    int index = i;
                    String method = stopping && i == 0 ? "stop" : "start";
                    threads[i] = new Thread(() -> {
                        try {
                            together.await();
                        } catch (Exception e) {
                            throw new IllegalStateException(e);
                        }
                        seen[index] = method + " " + LifecycleScenarios.invoke(services[index], method);
                    });
                }
                if (stopping) {
                    // The first copy's owner thread must stop it: run the stop on this one.
                    threads[1].start();
                    together.await();
                    seen[0] = "stop " + LifecycleScenarios.invoke(services[0], "stop");
                } else {
                    for (Thread t : threads) t.start();
                }
                for (Thread t : threads) if (t.isAlive() || t.getState() != Thread.State.NEW) t.join();
                say("first: " + seen[0]);
                say("second: " + seen[1]);
                break;
            }
            case "lookups": {
                say("start: " + RUBY.start() + ", hello start: " + HELLO.start());
                say("looked up: " + call("ruby:" + LOOKUPS.replace("CALLER", System.getProperty(NEXT_CALLER))
                        .replace("OTHER", System.getProperty(NEXT_OTHER))));
                break;
            }
            case "squatted": {
                // Another process, of this user or of nobody, binds the name
                // that a claim of this process's could be given in a global
                // namespace, before this JVM starts Ruby.
                String pid = new java.io.File("/proc/self").getCanonicalFile().getName();
                String space = Files.readSymbolicLink(Paths.get("/proc/self/ns/pid")).toString().replaceAll("[^0-9]", "");
                List<String> command = new ArrayList<>();
                if (args[1].equals("nobody")) command.addAll(Arrays.asList("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"));
                command.add(System.getProperty(CLAIM_SQUATTER));
                command.add("sample.vantrel/ruby/" + space + "/" + pid);
                Process squatter = new ProcessBuilder(command).redirectErrorStream(true).start();
                java.io.BufferedReader lines = new java.io.BufferedReader(
                        new java.io.InputStreamReader(squatter.getInputStream(), StandardCharsets.UTF_8));
                say("squatter: " + lines.readLine());
                say("start: " + RUBY.start() + ", hello start: " + HELLO.start());
                say("answers: " + LifecycleScenarios.attempt(() -> call("ruby:'yes'")));
                say("squatter still there: " + squatter.isAlive());
                squatter.getOutputStream().close();
                say("squatter exit: " + squatter.waitFor());
                break;
            }
            case "refused-load": {
                // The property names a file that is no Ruby library, whose
                // constructor ignores SIGINT and SIGTERM and blocks SIGUSR2.
                say("before: " + LifecycleScenarios.kernelSignals() + threadMask());
                say("start: " + RUBY.start());
                say("after: " + LifecycleScenarios.kernelSignals() + threadMask());
                break;
            }
            case "wait-beside-a-zombie": {
                // A child of the process's that nobody reaps, forked through
                // libc by Ruby code as another component's would be; then
                // Ruby waits a second for a child of its own: how often did
                // the waiting thread wake?
                say("start: " + RUBY.start() + ", hello start: " + HELLO.start());
                say("waited: " + call("ruby:require 'fiddle'; pid = Fiddle::Function.new(Fiddle::Handle::DEFAULT['fork'], [],"
                        + " Fiddle::TYPE_INT).call; Fiddle::Function.new(Fiddle::Handle::DEFAULT['_exit'], [Fiddle::TYPE_INT],"
                        + " Fiddle::TYPE_VOID).call(0) if pid == 0; sleep 0.2;"
                        + " woken = -> { File.read('/proc/thread-self/status')[/^voluntary_ctxt_switches:\\s*(\\d+)/, 1].to_i };"
                        + " child = spawn('sleep', '1'); before = woken.(); waited = Process.wait; after = woken.();"
                        + " [waited == child, $?.exitstatus, after - before].join(' ')"));
                break;
            }
            case "copy-after-restart": {
                // The first copy starts Ruby, stops it and is refused a
                // second start; then a second copy starts.
                Object first = LifecycleScenarios.loadFresh("JNIRubyService");
                Object second = LifecycleScenarios.loadFresh("JNIRubyService");
                say("first: " + LifecycleScenarios.invoke(first, "start") + " " + LifecycleScenarios.invoke(first, "stop") + " "
                        + LifecycleScenarios.invoke(first, "start"));
                say("second: " + LifecycleScenarios.invoke(second, "start"));
                break;
            }
            case "runpath": {
                say("start: " + RUBY.start() + ", hello start: " + HELLO.start());
                say("opened: " + call("ruby:" + RUNPATH_OPENS.replace("OUTER", System.getProperty(RUNPATH_OUTER))));
                break;
            }
            case "java-loads-meanwhile": {
                // A Java thread loads libraries while Ruby code loads others:
                // only Ruby's are shielded. Copies of one library, each a file
                // of its own; it tells where its sigaction import leads.
                Path caller = Paths.get(System.getProperty(SIGNAL_CALLER));
                Path dir = Paths.get(args[1]);
                List<String> javas = new ArrayList<>();
                List<String> rubys = new ArrayList<>();
                for (int i = 0; i < COPIES; i++) {
                    javas.add(Files.copy(caller, dir.resolve("java" + i + ".so")).toString());
                    rubys.add(Files.copy(caller, dir.resolve("ruby" + i + ".so")).toString());
                }
                say("start: " + RUBY.start() + ", hello start: " + HELLO.start());
                call("ruby:require 'fiddle'; $libc = ->(path) { Fiddle::Function.new(Fiddle.dlopen(path)"
                        + "['vantrel_test_sigaction_is_libc'], [], Fiddle::TYPE_INT).call }; 'ok'");
                CyclicBarrier together = new CyclicBarrier(2);
                Thread java = new Thread(() -> {
                    try {
                        together.await();
                    } catch (Exception e) {
                        throw new IllegalStateException(e);
                    }
                    for (String library : javas) System.load(library);
                });
                java.start();
                together.await();
                call("ruby:" + rubyList(rubys) + ".each { |path| Fiddle.dlopen(path) }; 'ok'");
                java.join();
                say("java's rebound: " + call("ruby:" + rubyList(javas) + ".count { |path| $libc.(path) == 0 }.to_s"));
                say("ruby's not rebound: " + call("ruby:" + rubyList(rubys) + ".count { |path| $libc.(path) == 1 }.to_s"));
                break;
            }
            default:
                throw new IllegalArgumentException(args[0]);
        }
    }

    /** This thread's signal mask, as the kernel has it. */
    static String threadMask() throws Exception {
        for (String line : Files.readAllLines(Paths.get("/proc/thread-self/status")))
            if (line.startsWith("SigBlk:")) return line.replaceAll("\\s+", " ");
        return "SigBlk: ?";
    }

    /** The kernel's view of the process's signals, and SIGINT's and SIGQUIT's flags. */
    static String view() throws Exception {
        return LifecycleScenarios.kernelSignals() + " INT flags " + flags(2) + " QUIT flags " + flags(3);
    }

    // The flags as the kernel has them, through the fixture's raw system call
    // once Ruby can reach it; before that through Ruby's own process.
    private static String flags(int sig) {
        try {
            return call("ruby:defined?($ep) ? ep('vantrel_test_kernel_flags', [I], Fiddle::TYPE_LONG).call(" + sig
                    + ").to_s(16) : '-'");
        } catch (IllegalStateException notStarted) {
            return "-";
        }
    }

    static String call(String text) {
        return new String(HELLO.helloJNI(text.getBytes(StandardCharsets.UTF_8)), StandardCharsets.UTF_8);
    }

    static void say(String line) {
        LifecycleScenarios.say(line);
    }
}
