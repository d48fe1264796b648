# A sample service for the vantrel bridge. Java reaches it through
# JNIHelloService: start, any number of hello and fail calls, then stop.
class HelloService
  # The one service object the bridge drives.
  def self.instance
    @instance ||= new
  end

  attr_reader :greetings, :failures

  def initialize
    @running = false
    @greetings = 0
    @failures = 0
  end

  def running?
    @running
  end

  def start
    @running = true
    @greetings = 0
    @failures = 0
    self
  end

  def stop
    @running = false
    self
  end

  # Records that the caller reported a failure.
  def fail
    @failures += 1
    nil
  end

  # Greets whatever bytes arrive; the answer is bytes too.
  def hello(bytes)
    raise 'HelloService is not started' unless @running

    @greetings += 1
    failures = @failures.zero? ? '' : ", #{@failures} failure#{'s' if @failures > 1} recorded"
    binary("Hello, #{binary(bytes)}! (greeting #{@greetings}, #{bytes.bytesize} bytes#{failures})")
  end

  private

  # Ruby 1.8's Strings are bytes already; later ones say so with #b.
  def binary(text)
    text.respond_to?(:b) ? text.b : text
  end
end
