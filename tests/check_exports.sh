#!/bin/sh
# The library exports exactly the seven natives, RubyIdle's two (RubyThread's
# wait), NativeReport's five, and the process claim that its
# copies share, and never links libruby.
#   check_exports.sh LIBRARY [NM READELF]   (the target's tools for a cross build)
set -eu
library=$1
nm=${2:-nm}
readelf=${3:-readelf}
expected="Java_JNIHelloService_fail
Java_JNIHelloService_helloJNI
Java_JNIHelloService_start
Java_JNIHelloService_stop
Java_JNIRubyService_fail
Java_JNIRubyService_start
Java_JNIRubyService_stop
Java_sample_vantrel_RubyIdle_await
Java_sample_vantrel_RubyIdle_wake
Java_sample_vantrel_NativeReport_library
Java_sample_vantrel_NativeReport_prependLoadPath
Java_sample_vantrel_NativeReport_running
Java_sample_vantrel_NativeReport_startFailure
Java_sample_vantrel_NativeReport_survey
_ZN8platform13process_claim6holderE"
actual=$($nm -D --defined-only "$library" | awk '{print $3}' | LC_ALL=C sort)
expected=$(echo "$expected" | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "exports differ:"; echo "$actual"; exit 1
fi
if $readelf -d "$library" | grep NEEDED | grep -i ruby; then
  echo "links the interpreter library"; exit 1
fi
if $nm -D --undefined-only "$library" | grep -E ' (rb_|ruby_)'; then
  echo "refers to interpreter symbols"; exit 1
fi
# Unique, so that every copy in a process shares the one word.
if ! $readelf --dyn-syms -W "$library" | grep -q ' UNIQUE .*_ZN8platform13process_claim6holderE$'; then
  echo "the process claim is not a unique symbol"; exit 1
fi
echo "exports: 7 natives, RubyIdle's 2, NativeReport's 5 and the process claim; no interpreter dependency"
