# The plain-ruby side of BenchIdle: the same service in a process of its
# own. Prints "ticks <n>" a round (the ticker's count over the time, while
# the main thread sleeps), then "handoff <case> <microseconds>..." (how long
# the main thread, blocked in Queue#pop, takes to wake for what another
# thread pushes), for each case of Ruby's other threads.
require_relative 'HelloService'

rounds, millis, handoffs, gap_millis = ARGV.map(&:to_i)
service = HelloService.instance
clock = -> { Process.clock_gettime(Process::CLOCK_MONOTONIC) }

def handoffs(count, gap, clock)
  queue = Queue.new
  feeder = Thread.new { count.times { sleep gap; queue << clock.call } }
  waits = Array.new(count) do
    pushed = queue.pop
    ((clock.call - pushed) * 1e6).round(1)
  end
  feeder.join
  waits
end

puts "handoff none #{handoffs(handoffs, gap_millis / 1000.0, clock).join(' ')}"
service.hello('start')
rounds.times do
  before = service.hello('ticks').to_i
  started = clock.call
  sleep millis / 1000.0
  after = service.hello('ticks').to_i
  puts "ticks #{(after - before) * (millis / 1000.0) / (clock.call - started)}"
end
puts "handoff ticking #{handoffs(handoffs, gap_millis / 1000.0, clock).join(' ')}"
service.hello('busy')
puts "handoff computing #{handoffs(handoffs, gap_millis / 1000.0, clock).join(' ')}"
