# The benchmark's figures, as SVG, from the data files that Bench and
# BenchThreads write (scripts/bench.sh runs this):
#   gnuplot -e "sizes='...'; threads='...'; out='benchmarks/figures'; machine='...'" benchmarks/figures.gp
# sizes:   size bridge jni_floor ruby_floor floor jruby (microseconds a call)
# threads: size callers direct_per_s through_per_s min max own_us through_us cpu_us ratio direct_cpu_us cpu_ratio

set terminal svg size 900,560 dynamic enhanced font "sans,13" background rgb "white"
set encoding utf8
set grid
set key bottom right box opaque

# Time a call by payload size: where the bridge's time goes, and JRuby.
set output out."/time-by-size.svg"
set title "One call by payload size: helloJNI, its floors and JRuby\n{/*0.75 ".machine."}"
set logscale xy
set xlabel "payload"
set ylabel "µs a call"
set xtics ("16 B" 16, "1 KiB" 1024, "64 KiB" 65536, "1 MiB" 1048576, "16 MiB" 16777216)
set format y "%g"
plot sizes using 1:($1 > 0 ? $2 : 1/0) with linespoints lw 3 pt 7 title "helloJNI (the bridge)", \
     sizes using 1:($1 > 0 ? $3 : 1/0) with linespoints lw 2 pt 5 dt 2 title "JNI floor: the four array calls, no Ruby", \
     sizes using 1:($1 > 0 ? $4 : 1/0) with linespoints lw 2 pt 9 dt 2 title "Ruby floor: Ruby embedded in a C program", \
     sizes using 1:($1 > 0 ? $5 : 1/0) with linespoints lw 2 pt 11 dt 3 title "floor: the same Ruby call from native code in the JVM", \
     sizes using 1:($1 > 0 ? $6 : 1/0) with linespoints lw 2 pt 13 title "JRuby (callMethod)"

# Calls a second by number of callers, direct and through RubyThread, and
# below them the process's CPU time a call for both.
set output out."/calls-by-callers.svg"
set terminal svg size 1200,860 dynamic enhanced font "sans,13" background rgb "white"
unset logscale
set logscale x 2
set xtics ("1" 1, "4" 4, "16" 16, "64" 64)
set xrange [0.8:80]
set yrange [0:*]
set xlabel "callers at once"
set ylabel "thousand calls a second, in total"
set format y "%g"
set key bottom left box opaque
set multiplot layout 2,3 title "Calls a second and the process's CPU time a call: many threads through RubyThread against one thread calling helloJNI directly\n{/*0.75 ".machine."}"
do for [size in "16 65536 1048576"] {
    name = size eq "16" ? "16 B" : size eq "65536" ? "64 KiB" : "1 MiB"
    set title name
    set ylabel "thousand calls a second, in total"
    plot threads using 2:($1 == size ? $3 / 1000 : 1/0) with lines lw 2 dt 2 lc rgb "black" title "one thread, helloJNI", \
         threads using 2:($1 == size ? $4 / 1000 : 1/0):($1 == size ? $5 / 1000 : 1/0):($1 == size ? $6 / 1000 : 1/0) \
             with yerrorlines lw 3 pt 7 lc rgb "#1f77b4" title "through RubyThread (min-max)"
}
do for [size in "16 65536 1048576"] {
    name = size eq "16" ? "16 B" : size eq "65536" ? "64 KiB" : "1 MiB"
    set title name." (all the process's threads)"
    set ylabel "CPU µs a call"
    plot threads using 2:($1 == size ? $11 : 1/0) with lines lw 2 dt 2 lc rgb "black" title "one thread, helloJNI", \
         threads using 2:($1 == size ? $9 : 1/0) with linespoints lw 3 pt 7 lc rgb "#d62728" title "through RubyThread"
}
unset multiplot
