import java.io.File;
import java.util.Arrays;
import sample.vantrel.RubyThread;

/**
 * The library in a real 32-bit Windows JVM (Avian) with the real Ruby 1.8,
 * one scenario a JVM: the interpreter's state is process-wide. Avian has no
 * JUnit; each run ends with the line "<scenario>: N passed, M failed",
 * which run.sh judges. Java 8 and Avian's small class library only: no
 * java.nio; lambdas only where they are what a scenario tries.
 * Usage: AvianScenarios <scenario>, with HelloService.rb in the working folder.
 */
public final class AvianScenarios {
    private static final JNIRubyService RUBY = new JNIRubyService();
    private static final JNIHelloService HELLO = new JNIHelloService();
    private static boolean unmapped;
    private static int passed;
    private static int failed;

    private interface Call {
        Object run() throws Exception;
    }

    public static void main(String[] args) throws Exception {
        final String scenario = args[0];
        // A small stack for the thread that runs Ruby, where the JVM honours it.
        Thread runner = new Thread(null, new Runnable() {
            public void run() {
                try {
                    scenario(scenario);
                    if (unmapped) afterlife();
                } catch (Throwable t) {
                    check(false, "scenario threw " + t);
                    t.printStackTrace(System.out);
                }
            }
        }, scenario, scenario.endsWith("-small-stack") ? 256 * 1024 : 0);
        runner.start();
        runner.join();
        System.out.println(scenario + ": " + passed + " passed, " + failed + " failed");
        System.out.flush();
        System.exit(failed == 0 && passed > 0 ? 0 : 1);
    }

    private static void scenario(String name) throws Exception {
        if (name.equals("start-stop")) {
            RUBY.fail();
            expect(Boolean.FALSE, RUBY.stop(), "stop before start");
            expect(Boolean.TRUE, RUBY.start(), "start");
            expect(Boolean.TRUE, RUBY.start(), "start again on the same thread");
            RUBY.fail();
            unmapped = RUBY.stop();
            expect(Boolean.TRUE, Boolean.valueOf(unmapped), "stop");
            expect(Boolean.FALSE, RUBY.stop(), "stop again");
        } else if (name.equals("cycle")) {
            // The sample script, as a user runs it.
            start();
            expect("Hello, Java! (greeting 1, 4 bytes)", text(HELLO.helloJNI(bytes("Java"))), "first greeting");
            HELLO.fail();
            expect("Hello, Java! (greeting 2, 4 bytes, 1 failure recorded)", text(HELLO.helloJNI(bytes("Java"))),
                    "greeting after fail");
            expect(Boolean.TRUE, HELLO.stop(), "hello stop");
            expect(Boolean.TRUE, RUBY.stop(), "stop");
        } else if (name.equals("bytes")) {
            start();
            byte[] all = new byte[256];
            for (int i = 0; i < all.length; i++) all[i] = (byte) i;
            byte[] large = new byte[70000];
            for (int i = 0; i < large.length; i++) large[i] = (byte) (i * 7 + i / 256);
            byte[][] table = {new byte[0], new byte[3], all, large};
            for (byte[] sent : table) {
                byte[] answer = HELLO.helloJNI(sent);
                check(Arrays.equals(sent, answer), sent.length + " bytes come back unchanged");
                check(answer != sent, sent.length + " bytes come back in a new array");
            }
            expect(Arrays.toString(new byte[] {97, 0, 98}), Arrays.toString(HELLO.helloJNI(bytes("ruby:[97, 0, 98].pack('C*')"))),
                    "a zero byte made by Ruby");
            stopAll();
        } else if (name.equals("ruby-errors")) {
            start();
            String[][] table = {
                {"raise 'boom'", "RuntimeError", "boom"},
                {"raise ArgumentError, 'bad'", "ArgumentError", "bad"},
                {"exit 3", "SystemExit", "exit"},
                {"throw :nowhere", "NameError", "uncaught throw"},
                {"42", "TypeError", "HelloService#hello returned Fixnum, not a String"},
                {"nil", "TypeError", "returned NilClass"},
                {"def down(n) down(n + 1) end; down(0)", "SystemStackError", "stack level too deep"},
                {"a = []; 200000.times { a = [a] }; a.inspect", "SystemStackError", "stack level too deep"},
                {"callcc { |c| c }", "NotImplementedError", "callcc"},
            };
            for (String[] row : table) {
                expectRubyError(row[1], row[2], "ruby:" + row[0]);
                expect("usable", text(HELLO.helloJNI(bytes("usable"))), "usable after " + row[0]);
            }
            Object converted = text(HELLO.helloJNI(bytes("ruby:o = Object.new; def o.to_str; 'converted' end; o")));
            expect("converted", converted, "a result that converts with to_str");
            stopAll();
        } else if (name.equals("recursion") || name.equals("recursion-small-stack")) {
            // Ruby's stack limit is its own, whatever the Java thread has.
            start();
            for (int round = 0; round < 3; round++)
                expectRubyError("SystemStackError", "stack level too deep", "ruby:def deep(n) deep(n + 1) end; deep(0)");
            // Ruby's own default limit (2.6 MB) ends this at about 1,500 levels.
            expect("10000", text(HELLO.helloJNI(bytes("ruby:def d(n) n == 0 ? 0 : 1 + d(n - 1) end; d(10000).to_s"))),
                    "recursion within the limit of Ruby's own stack");
            expect("threads", text(HELLO.helloJNI(bytes("ruby:Thread.new { 'threads' }.value"))),
                    "a Ruby thread, whose stack 1.8 copies");
            stopAll();
        } else if (name.equals("misuse")) {
            expectThrows(IllegalStateException.class, "not started", new Call() {
                public Object run() {
                    return HELLO.start();
                }
            });
            expectThrows(IllegalStateException.class, "not started", new Call() {
                public Object run() {
                    return HELLO.helloJNI(new byte[1]);
                }
            });
            expect(Boolean.TRUE, RUBY.start(), "start");
            expectThrows(IllegalStateException.class, "HelloService is not started", new Call() {
                public Object run() {
                    HELLO.fail();
                    return null;
                }
            });
            expectThrows(IllegalStateException.class, "HelloService is not started", new Call() {
                public Object run() {
                    return HELLO.stop();
                }
            });
            expect(Boolean.TRUE, HELLO.start(), "hello start");
            final Object[] seen = new Object[4];
            Thread other = new Thread(new Runnable() {
                public void run() {
                    seen[0] = outcome(new Call() {
                        public Object run() {
                            return HELLO.helloJNI(new byte[1]);
                        }
                    });
                    seen[1] = outcome(new Call() {
                        public Object run() {
                            return RUBY.start();
                        }
                    });
                    seen[2] = outcome(new Call() {
                        public Object run() {
                            return RUBY.stop();
                        }
                    });
                    seen[3] = outcome(new Call() {
                        public Object run() {
                            RUBY.fail();
                            return "nothing";
                        }
                    });
                }
            });
            other.start();
            other.join();
            for (int i = 0; i < 3; i++)
                check(String.valueOf(seen[i]).startsWith("IllegalStateException"), "another thread: " + seen[i]);
            expect("returned nothing", seen[3], "JNIRubyService.fail from another thread");
            expect("still mine", text(HELLO.helloJNI(bytes("still mine"))), "the owner goes on");
            stopAll();
        } else if (name.equals("null")) {
            expectNullChecks("before start");
            start();
            expectThrows(NullPointerException.class, "", new Call() {
                public Object run() {
                    return HELLO.helloJNI(null);
                }
            });
            expectNullChecks("after start");
            expect("after", text(HELLO.helloJNI(bytes("after"))), "usable after null");
            expectNullChecks("after calls into Ruby");
            stopAll();
            expectNullChecks("after stop");
        } else if (name.equals("restart")) {
            start();
            stopAll();
            expect(Boolean.TRUE, RUBY.start(), "start after a real unload");
            expect(Boolean.TRUE, HELLO.start(), "hello start in the fresh interpreter");
            expect("[:start]", text(HELLO.helloJNI(bytes("ruby:HelloService.instance.calls.inspect"))),
                    "the fresh interpreter knows nothing of the first");
            stopAll();
        } else if (name.startsWith("mapped-by-")) {
            // A C extension imports the interpreter's DLL and keeps it mapped.
            String feature = name.substring("mapped-by-".length());
            start();
            expect("true", text(HELLO.helloJNI(bytes("ruby:require('" + feature + "').to_s"))), "require " + feature);
            expect(Boolean.TRUE, HELLO.stop(), "hello stop");
            expect(Boolean.FALSE, RUBY.stop(), "stop while " + feature + " keeps the interpreter's DLL mapped");
            expect(Boolean.FALSE, RUBY.start(), "start while the stopped interpreter is mapped");
            expectThrows(IllegalStateException.class, "not started", new Call() {
                public Object run() {
                    return HELLO.start();
                }
            });
            expectNullChecks("after the refused start");
        } else if (name.equals("extensions-at-work")) {
            // Extensions and the interpreter allocate and free each other's
            // memory (a Data object's free function, a String's buffer).
            start();
            String[][] table = {
                {"require 'zlib'; s = 'abc' * 100_000; Zlib::Inflate.inflate(Zlib::Deflate.deflate(s)) == s", "true"},
                {"require 'stringio'; io = StringIO.new; 10_000.times { |i| io.puts i }; io.string.size", "48890"},
                {"require 'digest/md5'; Digest::MD5.hexdigest('abc')", "900150983cd24fb0d6963f7d28e17f72"},
                {"require 'strscan'; StringScanner.new('a b c').scan(/\\w/)", "a"},
                {"200.times { Zlib::Deflate.deflate('x' * 10_000); StringIO.new('y' * 10_000).read }; GC.start; 'collected'",
                    "collected"},
            };
            for (String[] row : table)
                expect(row[1], text(HELLO.helloJNI(bytes("ruby:(" + row[0] + ").to_s"))), row[0]);
            expect(Boolean.TRUE, HELLO.stop(), "hello stop");
            expect(Boolean.FALSE, RUBY.stop(), "stop while the extensions keep the interpreter's DLL mapped");
        } else if (name.equals("crossing-heaps")) {
            // Memory crosses between the interpreter, the C runtime and a C
            // library as in plain Ruby: each reallocates or frees what
            // another made, the bytes kept.
            start();
            String api = "require 'dl'; f = lambda { |dll, name, type| DL.dlopen(dll)[name, type] }; "
                    + "ruby = lambda { |name, type| f.call('msvcrt-ruby18', 'ruby_x' + name, type) }; "
                    + "crt = lambda { |name, type| f.call('msvcrt', name, type) }; "
                    + "lib = lambda { |name, type| f.call('companion', 'companion_' + name, type) }; ";
            expect("bytes", text(HELLO.helloJNI(bytes("ruby:require 'crossing'; Crossing.grow"))),
                    "an extension's block grown by the C library it links to");
            String[][] table = {
                // made by, grown by, freed by
                {"DL.malloc(16)", "crt.call('realloc', 'PPI')", "crt.call('free', '0P')"},
                {"ruby.call('malloc', 'PI').call(16)[0]", "lib.call('grow', 'PPI')", "lib.call('release', '0P')"},
                {"crt.call('malloc', 'PI').call(16)[0]", "ruby.call('realloc', 'PPI')", "ruby.call('free', '0P')"},
                {"lib.call('make', 'PI').call(16)[0]", "ruby.call('realloc', 'PPI')", "crt.call('free', '0P')"},
                {"crt.call('malloc', 'PI').call(16)[0]", "lib.call('grow', 'PPI')", "ruby.call('free', '0P')"},
                // Made inside the C runtime, out of its own heap.
                {"crt.call('_strdup', 'PS').call('x' * 15)[0]", "ruby.call('realloc', 'PPI')", "crt.call('free', '0P')"},
                {"crt.call('_strdup', 'PS').call('x' * 15)[0]", "lib.call('grow', 'PPI')", "ruby.call('free', '0P')"},
                {"crt.call('calloc', 'PII').call(4, 4)[0]", "crt.call('realloc', 'PPI')", "ruby.call('free', '0P')"},
            };
            for (String[] row : table) {
                final String code = api + "made = " + row[0] + "; made.free = nil; made[0, 5] = 'bytes'; "
                        + "grown = " + row[1] + ".call(made, 100_000)[0]; "
                        + "gone = grown.nil? || grown.null?; kept = gone ? 'NULL' : grown.to_s(5); " + row[2] + ".call(grown) unless gone; kept";
                expect("returned bytes", outcome(new Call() {
                    public Object run() {
                        return text(HELLO.helloJNI(bytes("ruby:" + code)));
                    }
                }), row[0] + ", " + row[1] + ", " + row[2]);
            }
            expect(Boolean.TRUE, HELLO.stop(), "hello stop");
            expect(Boolean.FALSE, RUBY.stop(), "stop while DL keeps the interpreter's DLL mapped");
        } else if (name.equals("c-recursion")) {
            // Recursion inside C code that never calls a Ruby method, twice
            // each: the second overflow must find the stack as the first did.
            start();
            String[] table = {
                "Marshal.load(\"\\004\\010\" + \"[\\006\" * 8_000_000 + \"0\")",
                "a = []; 3_000_000.times { a = [a] }; Marshal.dump(a)",
            };
            for (int round = 0; round < 2; round++) {
                for (String code : table) {
                    expectRubyError("SystemStackError", "stack level too deep", "ruby:" + code);
                    expect("usable", text(HELLO.helloJNI(bytes("usable"))), "usable after " + code);
                }
                expectRubyError("SystemStackError", "stack level too deep", "ruby:def deep(n) deep(n + 1) end; deep(0)");
            }
            // Nesting around a String big enough to start the collector at
            // the innermost level, so that it scans a stack nearly full, up
            // to past the limit Ruby is told (the deepest that loads is about
            // 523,000 levels): every depth gives the value or the overflow,
            // and Ruby goes on.
            int[] depths = {100_000, 300_000, 510_000, 516_000, 518_000, 520_000, 522_000, 523_000, 1_000_000};
            for (int depth : depths) {
                final String code = "d = \"\\004\\010\" + \"[\\006\" * " + depth + " + Marshal.dump('x' * 10_000_000)[2..-1]; "
                        + "begin; a = Marshal.load(d); " + depth + ".times { a = a[0] }; a.size.to_s; "
                        + "rescue SystemStackError; 'too deep'; end";
                String seen = outcome(new Call() {
                    public Object run() {
                        return text(HELLO.helloJNI(bytes("ruby:" + code)));
                    }
                });
                check(seen.equals("returned 10000000") || seen.equals("returned too deep"),
                        depth + " levels around 10 MB: " + seen);
                if (depth >= 1_000_000) expect("returned too deep", seen, depth + " levels around 10 MB");
                expect("usable", text(HELLO.helloJNI(bytes("usable"))), "usable after " + depth + " levels");
            }
            expect("[1, [2]]", text(HELLO.helloJNI(bytes("ruby:Marshal.load(Marshal.dump([1, [2]])).inspect"))),
                    "Marshal after the overflows");
            stopAll();
        } else if (name.equals("output-order")) {
            // run.sh checks the order of these lines in the log; the JVM then
            // exits without stop().
            start();
            for (int line = 1; line <= 3; line++) {
                String stream = line == 2 ? "$stderr" : "$stdout";
                expect("written", text(HELLO.helloJNI(bytes("ruby:" + stream + ".puts('R" + line + "'); 'written'"))),
                        "Ruby writes R" + line);
                java.io.PrintStream java = line == 2 ? System.err : System.out;
                java.println("J" + line);
                java.flush();
            }
        } else if (name.equals("lives")) {
            // Each life holds 96 MiB of Strings until it stops; the 32-bit
            // address space holds about 20 such lives that are never freed.
            for (int life = 1; life <= 50; life++) {
                if (!RUBY.start()) {
                    check(false, "start of life " + life);
                    return;
                }
                HELLO.start();
                String answer = outcome(new Call() {
                    public Object run() {
                        return text(HELLO.helloJNI(bytes("ruby:$held = Array.new(96) { 'x' * (1 << 20) }; 'held'")));
                    }
                });
                HELLO.stop();
                boolean stopped = RUBY.stop();
                if (!answer.equals("returned held") || !stopped) {
                    check(false, "life " + life + ": " + answer + ", stop " + stopped);
                    return;
                }
            }
            check(true, "50 lives of 96 MiB each");
            unmapped = true;
        } else if (name.equals("reentered")) {
            // An exception whose backtrace raises: Ruby's raise is entered
            // again, and 1.8 leaves its thread marked as raising.
            start();
            expectRubyError("fatal", "exception reentered",
                    "ruby:e = RuntimeError.new('first'); def e.backtrace; raise 'second'; end; raise e");
            String[][] later = {
                {"begin; raise 'inner'; rescue; 'rescued'; end", "rescued"},
                {"raise 'boom'", "RuntimeError: (eval):1: boom"},
                {"def down(n) down(n + 1) end; down(0)", "SystemStackError: (eval):1:in `down': stack level too deep"},
                {"[1, 2].map { |x| x * 2 }.inspect", "[2, 4]"},
            };
            for (final String[] row : later) {
                String seen = outcome(new Call() {
                    public Object run() {
                        return text(HELLO.helloJNI(bytes("ruby:" + row[0])));
                    }
                });
                check(seen.equals("returned " + row[1]) || seen.equals("RubyException: " + row[1]),
                        "after exception reentered, " + row[0] + ": " + seen);
            }
            stopAll();
        } else if (name.equals("long-backtrace")) {
            // Prints how long each conversion takes; checks the frames.
            start();
            int[] sizes = {5000, 20000};
            for (int frames : sizes) {
                long began = System.currentTimeMillis();
                try {
                    HELLO.helloJNI(bytes("ruby:raise RuntimeError, 'long', (1.." + frames
                            + ").map { |i| \"frame#{i}.rb:#{i}:in `level#{i}'\" }"));
                    check(false, frames + " frames: no exception");
                } catch (RubyException e) {
                    long took = System.currentTimeMillis() - began;
                    System.out.println("long-backtrace: " + frames + " frames in " + took + " ms");
                    java.util.List<String> trace = e.getRubyBacktrace();
                    StackTraceElement[] elements = e.getStackTrace();
                    check(trace.size() == frames, frames + " frames: got " + trace.size());
                    // 1.8's eval puts its caller's frame in place of the first.
                    for (int i = 1; i < frames && i < trace.size(); i += frames / 4 - 1) {
                        String method = "level" + (i + 1);
                        check(trace.get(i).equals("frame" + (i + 1) + ".rb:" + (i + 1) + ":in `" + method + "'")
                                        && elements[i].getMethodName().equals(method)
                                        && elements[i].getLineNumber() == i + 1,
                                frames + " frames: frame " + i + " is " + trace.get(i) + " as " + elements[i]);
                    }
                }
            }
            stopAll();
        } else if (name.equals("second-overflow")) {
            // Ruby code that rescues an overflow in C and goes on: every
            // overflow of one call is a SystemStackError, wherever it starts.
            start();
            String deep = "d = \"\\004\\010\" + \"[\\006\" * 8_000_000 + \"0\"; ";
            String[][] table = {
                {"n = 0; 4.times { begin; Marshal.load(d); rescue SystemStackError; n += 1; end }; n.to_s", "4"},
                {"begin; begin; Marshal.load(d); ensure; begin; Marshal.load(d); rescue SystemStackError; "
                        + "e = 'in ensure'; end; end; rescue SystemStackError; e + ', then outside'; end",
                    "in ensure, then outside"},
                {"t = Thread.new { begin; Marshal.load(d); rescue SystemStackError; 'thread'; end }.value; "
                        + "t + ', ' + (begin; Marshal.load(d); rescue SystemStackError; 'main'; end)", "thread, main"},
                {"a = []; 3_000_000.times { a = [a] }; "
                        + "x = (begin; Marshal.dump(a); rescue SystemStackError; 'dump'; end); "
                        + "x + ', ' + (begin; Marshal.load(d); rescue SystemStackError; 'load'; end)", "dump, load"},
                // In a trap's handler: rescued there, and not, reaching the main thread.
                {"trap('INT') { $t = (begin; Marshal.load(d); rescue SystemStackError; 'trap'; end) }; "
                        + "Process.kill('INT', $$); sleep 0.1; trap('INT') { Marshal.load(d) }; "
                        + "m = (begin; Process.kill('INT', $$); sleep 0.1; 'not raised'; rescue SystemStackError; 'main'; end); "
                        + "trap('INT', 'DEFAULT'); \"#{$t}, #{m}\"", "trap, main"},
                // In finalizers that a collection in the call runs.
                {"$f = []; def fin(d) proc { $f << (begin; Marshal.load(d); rescue SystemStackError; 'finalizer'; end) } end; "
                        + "def garbage(d) 3.times { ObjectSpace.define_finalizer(Object.new, fin(d)) } end; "
                        + "garbage(d); GC.start; $f.uniq.join", "finalizer"},
                // In a class's _load called 100,000 levels down in Marshal.load:
                // rescued there, then not, through the levels above.
                {"$d = d; class Deep; def _dump(l) '' end; def self._load(s) "
                        + "$rescue ? (begin; Marshal.load($d); rescue SystemStackError; new; end) : Marshal.load($d) end; end; "
                        + "data = \"\\004\\010\" + \"[\\006\" * 100_000 + Marshal.dump(Deep.new)[2..-1]; "
                        + "$rescue = true; x = Marshal.load(data); 100_000.times { x = x[0] }; $rescue = false; "
                        + "x.class.name + ', ' + (begin; Marshal.load(data); rescue SystemStackError; 'above'; end)", "Deep, above"},
                // In a green thread that a _load 100,000 levels down switches to.
                {"$d = d; $t = Thread.new { Thread.stop; begin; Marshal.load($d); rescue SystemStackError; 'thread'; end }; "
                        + "Thread.pass until $t.stop?; class Switch; def _dump(l) '' end; "
                        + "def self._load(s) $t.run; Thread.pass while $t.alive?; new end; end; "
                        + "x = Marshal.load(\"\\004\\010\" + \"[\\006\" * 100_000 + Marshal.dump(Switch.new)[2..-1]); "
                        + "100_000.times { x = x[0] }; x.class.name + ', ' + $t.value", "Switch, thread"},
            };
            for (String[] row : table) {
                expect(row[1], text(HELLO.helloJNI(bytes("ruby:" + deep + row[0]))), row[0]);
                expect("usable", text(HELLO.helloJNI(bytes("usable"))), "usable after " + row[0]);
            }
            expectRubyError("SystemStackError", "stack level too deep",
                    "ruby:" + deep + "begin; Marshal.load(d); rescue SystemStackError; end; Marshal.load(d)");
            // An extension's own C code first, which then keeps the DLL mapped.
            expect("extension, load", text(HELLO.helloJNI(bytes("ruby:" + deep + "require 'crossing'; "
                    + "x = (begin; Crossing.recurse(100_000_000); rescue SystemStackError; 'extension'; end); "
                    + "x + ', ' + (begin; Marshal.load(d); rescue SystemStackError; 'load'; end)"))),
                    "an extension's overflow, then Marshal's");
            expect(Boolean.TRUE, HELLO.stop(), "hello stop");
            expect(Boolean.FALSE, RUBY.stop(), "stop while the extension keeps the interpreter's DLL mapped");
        } else if (name.equals("overflow-at-stop")) {
            // What Ruby runs while it stops overflows in C and rescues it.
            start();
            String path = text(HELLO.helloJNI(bytes("ruby:$log = File.join(ENV['TEMP'] || '.', "
                    + "\"vantrel-stop-#{$$}.txt\"); File.open($log, 'w') {}; $log")));
            String overflow = "d = \"\\004\\010\" + \"[\\006\" * 8_000_000 + \"0\"; "
                    + "begin; Marshal.load(d); rescue SystemStackError; ";
            String[] handlers = {
                "trap('EXIT') { " + overflow + "File.open($log, 'a') { |f| f.puts 'trap' }; end }",
                "at_exit { " + overflow + "File.open($log, 'a') { |f| f.puts 'at_exit' }; end }",
                "log = $log; $kept = Object.new; ObjectSpace.define_finalizer($kept, proc { " + overflow
                        + "File.open(log, 'a') { |f| f.puts 'finalizer' }; end })",
                // The ensure of a thread stopped 100,000 levels down in
                // Marshal.load, which stop kills.
                "class Stopper; def _dump(l) '' end; def self._load(s) Thread.stop; new end; end; log = $log; "
                        + "$t = Thread.new { begin; Marshal.load(\"\\004\\010\" + \"[\\006\" * 100_000 + Marshal.dump(Stopper.new)[2..-1]); "
                        + "ensure; " + overflow + "File.open(log, 'a') { |f| f.puts 'thread' }; end; end }; Thread.pass until $t.stop?",
            };
            for (String handler : handlers)
                expect("set", text(HELLO.helloJNI(bytes("ruby:" + handler + "; 'set'"))), handler);
            // No other thread runs while this is set; stop ends them all the same.
            expect("set", text(HELLO.helloJNI(bytes("ruby:Thread.critical = true; 'set'"))), "Thread.critical");
            stopAll();
            expect("trap at_exit thread finalizer ", readLines(path), "what the handlers wrote");
            new java.io.File(path).delete();
            start();
            expect("again", text(HELLO.helloJNI(bytes("again"))), "a new life after");
            // A life that ends in overflows that nothing rescues (an
            // at_exit's, a killed thread's ensure's), then a life whose first
            // call overflows.
            expect("set", text(HELLO.helloJNI(bytes("ruby:at_exit { Marshal.load(\"\\004\\010\" + \"[\\006\" * 8_000_000 + \"0\") }; "
                    + "$u = Thread.new { begin; Thread.stop; ensure; Marshal.load(\"\\004\\010\" + \"[\\006\" * 8_000_000 + \"0\"); end }; "
                    + "Thread.pass until $u.stop?; 'set'"))),
                    "an at_exit and a thread's ensure that overflow");
            stopAll();
            start();
            expectRubyError("SystemStackError", "stack level too deep",
                    "ruby:Marshal.load(\"\\004\\010\" + \"[\\006\" * 8_000_000 + \"0\")");
            expect("usable", text(HELLO.helloJNI(bytes("usable"))), "usable after");
            stopAll();
        } else if (name.equals("restart-after-traps")) {
            // Traps for every signal 1.8 takes, two of them sent, then a new life.
            start();
            expect("INT,TERM", text(HELLO.helloJNI(bytes("ruby:$got = []; (Signal.list.keys - %w(EXIT KILL)).each { |s| "
                    + "begin; trap(s) { $got << s }; rescue ArgumentError; end }; "
                    + "Process.kill('INT', $$); Process.kill('TERM', $$); sleep 0.1; $got.sort.join(',')"))),
                    "the traps ran");
            stopAll();
            start();
            expect("[:start]", text(HELLO.helloJNI(bytes("ruby:HelloService.instance.calls.inspect"))),
                    "the new life knows nothing of the first");
            stopAll();
        } else if (name.equals("restart-after-thread-overflows")) {
            // RubyThread lives, each with an overflow in C that no Ruby code
            // rescues; then one that Ruby's own work stops.
            final String overflow = "ruby:Marshal.load(\"\\004\\010\" + \"[\\006\" * 8_000_000 + \"0\")";
            for (int life = 1; life <= 3; life++) {
                final RubyThread ruby = RubyThread.start();
                String seen = outcome(new Call() {
                    public Object run() {
                        return text(ruby.hello(bytes(overflow)));
                    }
                });
                check(seen.startsWith("RubyException: SystemStackError"), "life " + life + ": " + seen);
                ruby.close();
            }
            final RubyThread stopped = RubyThread.start();
            expect("returned true", outcome(new Call() {
                public Object run() throws Exception {
                    return stopped.call(new java.util.concurrent.Callable<Boolean>() {
                        public Boolean call() {
                            HELLO.stop();
                            return Boolean.valueOf(RUBY.stop());
                        }
                    });
                }
            }), "Ruby stopped by work on its thread");
            outcome(new Call() {
                public Object run() {
                    stopped.close();
                    return null;
                }
            });
            RubyThread again = RubyThread.start();
            expect("usable", text(again.hello(bytes("usable"))), "a RubyThread after");
            again.close();
            unmapped = true;
        } else if (name.equals("handles-across-lives")) {
            handlesAcrossLives();
        } else if (name.equals("rubythread")) {
            rubyThread();
        } else if (name.equals("rubythread-idle")) {
            rubyThreadIdle();
        } else if (name.equals("rubythread-lambda")) {
            rubyThreadLambdas();
        } else if (name.equals("rubythread-exit-in-a-call-for-ever")) {
            rubyThreadExitInACall(true);
        } else if (name.equals("rubythread-exit-in-a-call-of-1s")) {
            rubyThreadExitInACall(false);
        } else {
            check(false, "no scenario " + name);
        }
    }

    private static native int handleCount();

    private static native boolean portFree(int port);

    // Files, a pipe and a child's pipe (unread: reading one crashes 1.8
    // under wine) that Ruby code opens in each life and never closes, and
    // a child it waits for:
    // each stop gives back the handles its life took, over twenty lives.
    // Then a TCP server and its connection, left open: the socket
    // extension keeps the interpreter mapped, and stop closes them all.
    private static void handlesAcrossLives() throws Exception {
        System.loadLibrary("handles");
        final String leave = "ruby:path = File.join(ENV['TEMP'] || '.', \"vantrel-handles-#{$$}.txt\"); "
                + "$files = (1..8).map { File.open(path, 'a') }; $pipe = IO.pipe; $thread = Thread.new { sleep }; "
                + "$child = IO.popen('cmd /c echo child'); system('cmd /c exit 0') ? 'left open' : 'no child'";
        int lives = 20;
        int[] after = new int[lives + 1];
        after[0] = handleCount();
        for (int life = 1; life <= lives; life++) {
            start();
            int before = handleCount();
            String answer = outcome(new Call() {
                public Object run() {
                    return text(HELLO.helloJNI(bytes(leave)));
                }
            });
            int held = handleCount();
            HELLO.stop();
            boolean stopped = RUBY.stop();
            after[life] = handleCount();
            if (!answer.equals("returned left open") || !stopped || held < before + 9) {
                check(false, "life " + life + ": " + answer + ", stop " + stopped + ", handles " + before + " then " + held);
                return;
            }
        }
        System.out.println("handles-across-lives: handles after each life: " + Arrays.toString(after));
        check(after[0] > 0, "the process's handles counted: " + after[0]);
        // None more after any life, and none fewer.
        boolean flat = true;
        for (int life = 2; life <= lives; life++) flat &= after[life] == after[1];
        check(flat, "handles the same after every life");
        start();
        String port = text(HELLO.helloJNI(bytes("ruby:require 'socket'; $server = TCPServer.new('127.0.0.1', 0); "
                + "$client = TCPSocket.new('127.0.0.1', $server.addr[1]); $accepted = $server.accept; $server.addr[1].to_s")));
        check(!portFree(Integer.parseInt(port)), "port " + port + " held while Ruby runs");
        expect(Boolean.TRUE, HELLO.stop(), "hello stop");
        expect(Boolean.FALSE, RUBY.stop(), "stop while the socket extension keeps the interpreter's DLL mapped");
        check(portFree(Integer.parseInt(port)), "port " + port + " free after stop");
    }

    // Ruby's green threads run while the RubyThread waits for its next call:
    // a count that one writes to a file moves with no call under way, and
    // what one raises in the main thread meanwhile the next call throws.
    private static void rubyThreadIdle() throws Exception {
        final RubyThread ruby = RubyThread.start();
        File ticks = new File("idle-ticks.txt");
        File raised = new File("idle-raised.txt");
        ticks.delete();
        raised.delete();
        // Opening the file to write while Java reads it is refused on
        // Windows (EACCES); the count goes on, and so does the thread.
        expect("started", text(ruby.hello(bytes("ruby:$ticks = 0; Thread.new { loop { sleep 0.01; $ticks += 1; "
                + "begin; File.open('idle-ticks.txt', 'w') { |f| f.write($ticks.to_s) }; rescue SystemCallError; end } }; "
                + "'started'"))), "a ticking thread");
        long first = awaitCount(ticks, 0);
        long later = awaitCount(ticks, first);
        check(first > 0 && later > first, "ticks move with no call: " + first + ", then " + later);
        expect("set", text(ruby.hello(bytes("ruby:Thread.new { sleep 0.05; Thread.main.raise(IndexError, "
                + "'raised while idle'); File.open('idle-raised.txt', 'w') {} }; 'set'"))), "a thread that raises");
        check(awaitCount(raised, -1) >= -1 && raised.exists(), "it raised in the main thread with no call");
        String next = outcome(new Call() {
            public Object run() {
                return text(ruby.hello(bytes("ruby:'ran'")));
            }
        });
        check(next.startsWith("RubyException: ") && next.endsWith("raised while idle"), "the next call throws it: " + next);
        expect("ran", text(ruby.hello(bytes("ruby:'ran'"))), "the call after");
        // C-level overflows in a green thread while the Ruby thread waits:
        // two rescued, one that ends the thread; none reaches the JVM.
        File overflowed = new File("idle-overflowed.txt");
        overflowed.delete();
        expect("set", text(ruby.hello(bytes("ruby:d = \"\\004\\010\" + \"[\\006\" * 8_000_000 + \"0\"; "
                + "Thread.new { r = (1..2).map { begin; Marshal.load(d); 'loaded'; rescue SystemStackError; 'overflow'; end }; "
                + "File.open('idle-overflowed.tmp', 'w') { |f| f.write(r.join(', ')) }; "
                + "File.rename('idle-overflowed.tmp', 'idle-overflowed.txt') }; "
                + "$dead = Thread.new { sleep 0.05; Marshal.load(d) }; 'set'"))), "threads that overflow");
        long deadline = System.currentTimeMillis() + 60000;
        while (!overflowed.exists() && System.currentTimeMillis() < deadline) Thread.sleep(10);
        expect("overflow, overflow", readText(overflowed), "a green thread's two overflows with no call");
        expect("SystemStackError", text(ruby.hello(bytes("ruby:begin; $dead.join; 'joined'; rescue SystemStackError => e; "
                + "e.class.name; end"))), "the thread that the overflow ended");
        expect("ran", text(ruby.hello(bytes("ruby:'ran'"))), "a call after the overflows");
        ruby.close();
        ticks.delete();
        raised.delete();
        overflowed.delete();
    }

    private static String readText(File file) {
        try {
            java.io.FileInputStream in = new java.io.FileInputStream(file);
            try {
                byte[] buffer = new byte[256];
                int length = in.read(buffer);
                return length < 0 ? "" : new String(buffer, 0, length, "UTF-8");
            } finally {
                in.close();
            }
        } catch (Exception e) {
            return e.toString();
        }
    }

    // The number in the file once it is above than; than when none comes
    // within a bound for a loaded machine. An empty file counts as 0, a
    // missing one as -2.
    private static long awaitCount(File file, long than) throws InterruptedException {
        long deadline = System.currentTimeMillis() + 60000;
        while (System.currentTimeMillis() < deadline) {
            long count = readCount(file);
            if (count > than) return count;
            Thread.sleep(10);
        }
        return than;
    }

    private static long readCount(File file) {
        if (!file.exists()) return -2;
        try {
            java.io.FileInputStream in = new java.io.FileInputStream(file);
            try {
                long count = 0;
                for (int b; (b = in.read()) >= '0' && b <= '9'; ) count = count * 10 + (b - '0');
                return count;
            } finally {
                in.close();
            }
        } catch (Exception partlyWritten) {
            return -2;
        }
    }

    // Many callers through RubyThread: every answer its caller's own, each
    // caller's calls in its order; errors reach the caller; helloAsync
    // alone needs what this class library lacks.
    private static void rubyThread() throws Exception {
        final RubyThread ruby = RubyThread.start();
        final int callers = 8;
        final int calls = 200;
        final int[] exact = new int[1];
        final int[] ordered = new int[1];
        Thread[] threads = new Thread[callers];
        for (int t = 0; t < callers; t++) {
            final int caller = t;
            threads[t] = new Thread(new Runnable() {
                public void run() {
                    int last = 0;
                    boolean inOrder = true;
                    int right = 0;
                    for (int i = 0; i < calls; i++) {
                        String tag = "caller " + caller + " call " + i;
                        if (i % 50 == 49) {
                            byte[] large = new byte[70000];
                            for (int b = 0; b < large.length; b++) large[b] = (byte) (b * 31 + caller + i);
                            if (Arrays.equals(large, ruby.hello(large))) right++;
                            continue;
                        }
                        // Ruby counts the calls it takes; the answer carries the count.
                        String answer = text(ruby.hello(bytes("ruby:$n = ($n || 0) + 1; \"#{$n} " + tag + "\"")));
                        int space = answer.indexOf(' ');
                        int count = space > 0 ? Integer.parseInt(answer.substring(0, space)) : -1;
                        if (answer.substring(space + 1).equals(tag)) right++;
                        inOrder &= count > last;
                        last = count;
                    }
                    synchronized (exact) {
                        exact[0] += right;
                        if (inOrder) ordered[0]++;
                    }
                }
            });
            threads[t].start();
        }
        for (int t = 0; t < callers; t++) threads[t].join();
        expect(Integer.valueOf(callers * calls), Integer.valueOf(exact[0]), "answers each caller's own");
        expect(Integer.valueOf(callers), Integer.valueOf(ordered[0]), "callers whose calls ran in their order");
        final String[] seen = new String[1];
        Thread other = new Thread(new Runnable() {
            public void run() {
                seen[0] = outcome(new Call() {
                    public Object run() {
                        return ruby.hello(bytes("ruby:raise ArgumentError, 'from Ruby'"));
                    }
                });
            }
        });
        other.start();
        other.join();
        check(seen[0].startsWith("RubyException: ArgumentError: ") && seen[0].endsWith("from Ruby"),
                "a Ruby error reaches the caller: " + seen[0]);
        expect("returned " + callers * (calls - calls / 50), outcome(new Call() {
            public Object run() throws Exception {
                return ruby.call(new java.util.concurrent.Callable<String>() {
                    public String call() {
                        return text(HELLO.helloJNI(bytes("ruby:$n.to_s")));
                    }
                });
            }
        }), "work on the Ruby thread");
        expectThrows(UnsupportedOperationException.class, "CompletableFuture", new Call() {
            public Object run() {
                return ruby.helloAsync(new byte[1]);
            }
        });
        expect("usable", text(ruby.hello(bytes("usable"))), "usable after");
        ruby.close();
        expectThrows(IllegalStateException.class, "closed", new Call() {
            public Object run() {
                return ruby.hello(new byte[1]);
            }
        });
    }

    private interface Greeting {
        byte[] hello(byte[] bytes);
    }

    // Lambdas and method references that capture a RubyThread, and
    // reflection on its class: Avian links the class for each, with the
    // types of all its methods, helloAsync's CompletableFuture among them.
    private static void rubyThreadLambdas() throws Exception {
        // Before the class is first used, nothing has linked it.
        final RubyThread none = null;
        expectThrows(NoClassDefFoundError.class, "CompletableFuture", new Call() {
            public Object run() {
                Call made = () -> String.valueOf(none);
                return made;
            }
        });
        final RubyThread ruby = RubyThread.start();
        expect("returned lambda", outcome(() -> text(ruby.hello(bytes("ruby:'lamb' + 'da'")))), "a lambda");
        Greeting bound = ruby::hello;
        expect("returned reference", outcome(() -> text(bound.hello(bytes("reference")))), "a method reference");
        final String[] seen = new String[1];
        Thread other = new Thread(() -> seen[0] = outcome(() -> ruby.call(() -> text(HELLO.helloJNI(bytes("ruby:'on the Ruby ' + 'thread'"))))));
        other.start();
        other.join();
        expect("returned on the Ruby thread", seen[0], "a lambda's thread, with work that is a lambda");
        expect("returned reflected", outcome(() -> text((byte[]) Class.forName("sample.vantrel.RubyThread")
                .getMethod("hello", byte[].class).invoke(ruby, (Object) bytes("reflected")))), "reflection");
        expectThrows(UnsupportedOperationException.class, "CompletableFuture", () -> ruby.helloAsync(new byte[1]));
        expect("usable", text(ruby.hello(bytes("usable"))), "usable after");
        ruby.close();
    }

    // The scenario ends, and main exits, while a daemon thread's call runs
    // for ever, or for a second: the exit waits for it as long as the
    // property says (read by start). What only the JVM's end can show,
    // run.sh checks: its status, and the lines printed here that the log
    // must then hold, or must not.
    private static void rubyThreadExitInACall(boolean forEver) throws Exception {
        System.setProperty("sample.vantrel.exitTimeout", forEver ? "2000" : "20000");
        final RubyThread ruby = RubyThread.start();
        expect("set", text(ruby.hello(bytes("ruby:at_exit { $stdout.puts 'at_exit ran' }; 'set'"))), "at_exit set");
        File running = File.createTempFile("vantrel-running", ".tmp");
        check(running.delete(), "a name for Ruby's file");
        final String code = "ruby:begin; File.open('" + running.getPath().replace('\\', '/') + "', 'w') { }; "
                + (forEver ? "loop { sleep 0.01 }" : "sleep 1") + "; ensure; $stdout.puts 'ensure ran'; end; 'ended'";
        // Nothing may escape the thread: Avian crashes on a thread that dies
        // of an exception while the JVM shuts down.
        Thread caller = new Thread(new Runnable() {
            public void run() {
                try {
                    System.out.println("the call: " + text(ruby.hello(bytes(code))));
                } catch (RuntimeException e) {
                    System.out.println("the call: " + e);
                }
            }
        });
        caller.setDaemon(true);
        caller.start();
        while (!running.exists()) Thread.sleep(10);
        check(running.delete(), "the call runs");
        expectAfterExit(forEver, "RubyThread: the JVM ends with Ruby still running, 2000 ms after its shutdown began "
                + "(sample.vantrel.exitTimeout)");
        expectAfterExit(!forEver, "ensure ran");
        expectAfterExit(!forEver, "the call: ended");
        expectAfterExit(!forEver, "at_exit ran");
    }

    private static void expectAfterExit(boolean present, String line) {
        System.out.println((present ? "expect after exit: " : "expect after exit, not: ") + line);
    }

    // The file's lines, each followed by a space.
    private static String readLines(String path) throws java.io.IOException {
        java.io.BufferedReader in = new java.io.BufferedReader(new java.io.FileReader(path));
        StringBuilder lines = new StringBuilder();
        try {
            for (String line = in.readLine(); line != null; line = in.readLine()) lines.append(line).append(' ');
        } finally {
            in.close();
        }
        return lines.toString();
    }

    // Every scenario that ends with the interpreter's DLL released leaves
    // a process in which a new life works.
    private static void afterlife() {
        unmapped = false;
        start();
        expect("[:start]", text(HELLO.helloJNI(bytes("ruby:HelloService.instance.calls.inspect"))),
                "a new life after the scenario knows nothing of it");
        stopAll();
        unmapped = false;
    }

    private static void start() {
        expect(Boolean.TRUE, RUBY.start(), "start");
        expect(Boolean.TRUE, HELLO.start(), "hello start");
    }

    private static void stopAll() {
        expect(Boolean.TRUE, HELLO.stop(), "hello stop");
        unmapped = RUBY.stop();
        expect(Boolean.TRUE, Boolean.valueOf(unmapped), "stop, the interpreter's DLL released");
    }

    // Implicit null checks: the JVM turns the fault into the exception.
    private static void expectNullChecks(String when) {
        int caught = 0;
        for (int i = 0; i < 100; i++) {
            int[] none = i < 0 ? new int[1] : null;
            try {
                caught += none[0];
            } catch (NullPointerException expected) {
                caught++;
            }
        }
        expect(Integer.valueOf(100), Integer.valueOf(caught), "Java's null checks " + when);
    }

    private static void expectRubyError(String rubyClass, String fragment, String input) {
        try {
            byte[] answer = HELLO.helloJNI(bytes(input));
            check(false, input + ": returned " + text(answer) + ", expected " + rubyClass);
        } catch (RubyException e) {
            check(e.getRubyClass().equals(rubyClass) && e.getRubyMessage().contains(fragment),
                    input + ": " + e.getMessage() + ", expected " + rubyClass + " with " + fragment);
        }
    }

    private static void expectThrows(Class<?> type, String fragment, Call call) {
        String seen = outcome(call);
        check(seen.startsWith(type.getSimpleName() + ":") && seen.contains(fragment),
                "expected " + type.getSimpleName() + " with '" + fragment + "', got " + seen);
    }

    private static String outcome(Call call) {
        try {
            return "returned " + call.run();
        } catch (Throwable t) {
            return t.getClass().getSimpleName() + ": " + t.getMessage();
        }
    }

    private static void expect(Object expected, Object actual, String what) {
        check(expected.equals(actual), what + ": expected " + expected + ", got " + actual);
    }

    private static synchronized void check(boolean ok, String what) {
        if (ok) {
            passed++;
        } else {
            failed++;
            System.out.println("FAIL " + what);
        }
    }

    // Latin-1: one char a byte, both ways.
    private static byte[] bytes(String text) {
        try {
            return text.getBytes("ISO-8859-1");
        } catch (java.io.UnsupportedEncodingException e) {
            throw new AssertionError(e);
        }
    }

    private static String text(byte[] bytes) {
        try {
            return new String(bytes, "ISO-8859-1");
        } catch (java.io.UnsupportedEncodingException e) {
            throw new AssertionError(e);
        }
    }
}
