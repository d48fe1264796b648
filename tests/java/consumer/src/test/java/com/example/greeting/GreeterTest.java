package com.example.greeting;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import sample.vantrel.RubyException;
import sample.vantrel.RubyThread;

/** A test class that takes Ruby for itself and lets it go, as every test class does. */
class GreeterTest {
    private static RubyThread ruby;

    @BeforeAll
    static void takeRuby() {
        ruby = RubyThread.shared();
        System.out.println("clients so far: " + new Greeter(ruby).eval("($clients = ($clients || 0) + 1).to_s"));
    }

    @AfterAll
    static void letGo() {
        ruby.close();
    }

    @Test
    void rubyAnswers() {
        assertEquals("Hello, Java", new Greeter(ruby).eval("'Hello, ' + 'Java'"));
    }

    @Test
    void aRubyErrorIsCaughtByType() {
        RubyException e = assertThrows(RubyException.class, () -> ruby.hello("ruby:Integer('x')".getBytes()));
        assertEquals("ArgumentError", e.getRubyClass());
        assertEquals("ArgumentError: invalid value for Integer(): \"x\"", new Greeter(ruby).raised("Integer('x')"));
    }

    @Test
    void theJarSaysItsVersion() {
        assertEquals(System.getProperty("vantrel.version"), RubyThread.class.getPackage().getImplementationVersion());
    }
}
