# The trivial service for the benchmark: hello is one String concatenation,
# so that a call's cost is mostly what surrounds it.
class HelloService
  def self.instance
    @instance ||= new
  end

  def start = self
  def stop = self
  def fail = nil
  def hello(bytes) = "Hello, " + bytes
end
