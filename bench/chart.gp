# bench/chart.gp: the chart of bench/results.svg, time per call against n (log-log) for
# four of strh's functions, each beside what Lua code would do instead, with the ratio
# between the two at each n. Its data comes from `lua bench/bench.lua --chart FILE`.
#   gnuplot -e "data = 'bench/results.dat'; output = 'bench/results.svg'" bench/chart.gp
# (make bench-chart runs both).
if (!exists("data")) data = "bench/results.dat"
if (!exists("output")) output = "bench/results.svg"
# The data's first line names the machine, the Lua and the day of the run.
measured = system("sed -n '1s/^# //p' '" . data . "'")

# One panel a workload: its block in the data, its title and the names of its two lines.
array workload[4] = ["getv-mid", "modify-last", "toarray-num", "tonummap"]
array heading[4] = ["getv: the value of the middle record", \
                    "modify: the last record's value replaced", \
                    "toarray: a list of integers into an array", \
                    "tonummap: a number map into a table"]
array ours[4] = ["strh.getv", "strh.modify", "strh.toarray", "strh.tonummap"]
array theirs[4] = ["string.find, sub and tonumber", \
                   "string.find, a splice with sub and ..", \
                   "cjson.decode of a JSON array", \
                   "cjson.decode of a JSON object"]

set terminal svg size 1100,900 dynamic enhanced font "sans-serif,16" background "white"
set output output
set encoding utf8

set logscale xy
set xtics ("10" 10, "100" 100, "1,000" 1000, "10,000" 10000, "100,000" 100000)
set mxtics 10
set ytics ("10 ns" 10, "100 ns" 100, "1 µs" 1e3, "10 µs" 1e4, "100 µs" 1e5, \
           "1 ms" 1e6, "10 ms" 1e7, "100 ms" 1e8)
set mytics 10
set grid xtics ytics lc "#dddddd"
set xlabel "n, records or fields in the string" offset 0,0.3
set ylabel "time per call" offset 1,0
set key top left reverse Left samplen 2 spacing 1.1 font ",14"
set border 3
set tics nomirror

set multiplot layout 2,2 title "Time per call against n: strh and the Lua way\n{/*0.75 " . \
  measured . "; the figures: how many times faster strh is}" \
  margins 0.1, 0.96, 0.08, 0.86 spacing 0.1, 0.15
do for [i = 1:4] {
  set title heading[i] font ",16"
  # The y axis from the decade below the fastest call to the one above the slowest, a
  # hair wider so that their tics are drawn (stats leaves out what lies outside the ranges
  # set: they are set after it).
  set autoscale xy
  stats data index workload[i] using 2:3 nooutput
  set xrange [5:250000]
  set yrange [0.99 * 10 ** floor(log10(STATS_min_x)) : 1.01 * 10 ** ceil(log10(STATS_max_y))]
  plot data index workload[i] using 1:3 with linespoints lw 2 pt 5 ps 0.8 dt 2 lc "#c0392b" \
         title theirs[i], \
       data index workload[i] using 1:2 with linespoints lw 2.5 pt 7 ps 0.8 lc "#1f5f9f" \
         title ours[i], \
       data index workload[i] using 1:(sqrt($2 * $3)):(sprintf("%.1f×", $3 / $2)) \
         with labels font ",13" tc "#444444" notitle
}
unset multiplot
