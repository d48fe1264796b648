package java.util.concurrent;

/**
 * What RubyThread names of CompletableFuture, which Avian's class library
 * lacks: only for compiling against that library. It is never on Avian's
 * class path, so the run shows that everything else works without it.
 */
public class CompletableFuture<T> {
    public boolean complete(T value) {
        throw new UnsupportedOperationException();
    }

    public boolean completeExceptionally(Throwable thrown) {
        throw new UnsupportedOperationException();
    }
}
