# The service of the benchmark of Ruby's own threads between calls. hello
# answers "ticks" with the count of a thread that ticks every 10 ms, which
# "start" starts; "busy" starts a thread that computes for ever; anything
# else comes back as it is. The plain-ruby side runs the same code.
class HelloService
  TICK = 0.01

  def self.instance
    @instance ||= new
  end

  def start; end

  def stop; end

  def fail
    raise ArgumentError, 'failing as asked'
  end

  def hello(bytes)
    case bytes
    when 'start'
      @ticks = 0
      @ticker ||= Thread.new { loop { sleep TICK; @ticks += 1 } }
      ''
    when 'busy'
      @busy ||= Thread.new { loop { 1000.times { |i| i * i } } }
      ''
    when 'ticks' then @ticks.to_s
    else bytes
    end
  end
end
