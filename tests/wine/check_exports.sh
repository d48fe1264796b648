#!/bin/sh
# The DLL exports exactly the seven natives, RubyIdle's two and NativeReport's five, each plain and stdcall-decorated,
# and imports only DLLs that every Windows has.
# Usage: check_exports.sh <objdump> <sample.vantrel.dll>
set -u
objdump=$1 dll=$2
dump=$("$objdump" -p "$dll") || exit 1

# The name is the line's last field; binutils 2.44 (Debian 13) puts the
# ordinal and hint before it.
actual=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | awk '{print $NF}' | LC_ALL=C sort)
expected=$(for n in JNIRubyService_start@8 JNIRubyService_stop@8 JNIRubyService_fail@8 \
    JNIHelloService_start@8 JNIHelloService_stop@8 JNIHelloService_fail@8 JNIHelloService_helloJNI@12 \
    sample_vantrel_RubyIdle_await@8 sample_vantrel_RubyIdle_wake@8 \
    sample_vantrel_NativeReport_startFailure@8 sample_vantrel_NativeReport_running@8 \
    sample_vantrel_NativeReport_library@8 sample_vantrel_NativeReport_survey@12 \
    sample_vantrel_NativeReport_prependLoadPath@12; do
  echo "Java_${n%@*}"; echo "Java_$n"; done | LC_ALL=C sort)

status=0
if [ "$actual" != "$expected" ]; then
  echo "FAIL exports differ (expected < > actual):"
  printf '%s\n' "$expected" > "${TMPDIR:-/tmp}/exports.expected.$$"
  printf '%s\n' "$actual" | diff "${TMPDIR:-/tmp}/exports.expected.$$" - 
  rm -f "${TMPDIR:-/tmp}/exports.expected.$$"
  status=1
fi

# Each plain name is the same code as its decorated twin.
rvas=$(printf '%s\n' "$dump" | sed -n '/^Export Address Table/,/^$/p' | sed -n 's/.*\] \([0-9a-f]*\) Export RVA/\1/p' | sort -u | wc -l)
if [ "$rvas" -ne 14 ]; then echo "FAIL $rvas distinct export addresses, expected 14"; status=1; fi

for dll_name in $(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
  case $(echo "$dll_name" | tr 'A-Z' 'a-z') in
    kernel32.dll|msvcrt.dll|user32.dll|advapi32.dll|ntdll.dll) ;;
    *) echo "FAIL imports $dll_name, which Windows does not ship"; status=1 ;;
  esac
done

count=$(printf '%s\n' "$actual" | grep -c .)
if [ $status -eq 0 ]; then echo "exports: 1 passed, 0 failed ($count names)"; else echo "exports: 0 passed, 1 failed"; fi
exit $status
