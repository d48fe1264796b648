package com.example.greeting;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;
import sample.vantrel.RubyThread;

/** A second test class in the same JVM, after the first let Ruby go. */
class AnotherGreeterTest {
    @Test
    void rubyStillAnswers() {
        try (RubyThread ruby = RubyThread.shared()) {
            System.out.println("clients so far: " + new Greeter(ruby).eval("($clients = ($clients || 0) + 1).to_s"));
            assertEquals("6", new Greeter(ruby).eval("((1 + 2) * 2).to_s"));
        }
    }
}
