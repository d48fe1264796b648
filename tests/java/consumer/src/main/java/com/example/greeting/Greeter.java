package com.example.greeting;

import java.io.UnsupportedEncodingException;
import sample.vantrel.RubyException;
import sample.vantrel.RubyThread;

/**
 * An application's class in a package of its own, as users write them:
 * Ruby through the shared RubyThread, its errors caught by type. Its main
 * runs in every JVM the library is tested on; Java 8 and the small class
 * libraries of embedded JVMs only. The service is a HelloService.rb whose
 * hello evaluates "ruby:&lt;code&gt;".
 */
public final class Greeter {
    private final RubyThread ruby;

    public Greeter(RubyThread ruby) {
        this.ruby = ruby;
    }

    /** What the Ruby code evaluates to. */
    public String eval(String code) {
        return text(ruby.hello(bytes("ruby:" + code)));
    }

    /** The Ruby class and message of what the code raises, or "nothing raised". */
    public String raised(String code) {
        try {
            eval(code);
            return "nothing raised";
        } catch (RubyException e) {
            return e.getRubyClass() + ": " + e.getRubyMessage();
        }
    }

    public static void main(String[] args) {
        RubyThread ruby = RubyThread.shared();
        Greeter greeter = new Greeter(ruby);
        Package api = RubyThread.class.getPackage();
        System.out.println("library version: " + (api == null ? null : api.getImplementationVersion()));
        System.out.println("eval: " + greeter.eval("'Hello, ' + 'Java'"));
        System.out.println("caught: " + greeter.raised("raise ArgumentError, 'bad input'"));
        // The shared RubyThread's close() leaves Ruby to the other clients.
        ruby.close();
        System.out.println("after close: " + new Greeter(RubyThread.shared()).eval("'still running'"));
    }

    private static byte[] bytes(String text) {
        try {
            return text.getBytes("UTF-8");
        } catch (UnsupportedEncodingException cannotHappen) {
            throw new AssertionError(cannotHappen);
        }
    }

    private static String text(byte[] bytes) {
        try {
            return new String(bytes, "UTF-8");
        } catch (UnsupportedEncodingException cannotHappen) {
            throw new AssertionError(cannotHappen);
        }
    }
}
