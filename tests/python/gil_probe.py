"""Whether a blocking call lets another Python thread run while it waits.

The child interpreter's switch interval is 60 s, so it never takes the lock from the calling thread
on its own: a worker thread can finish its loop before the call returns only if the call's wait
gives the interpreter's lock up."""


def while_a_thread_waits(call):
    """Code for `run_python` (which defines `outcome` and imports json and sys) that makes the call
    `call` (a Python expression) while a worker thread counts, and prints the call's outcome and the
    order in which the two finished, as JSON."""
    return f"""
import threading
sys.setswitchinterval(60)
events = []
go = threading.Event()
def work():
    go.wait()
    total = 0
    for i in range(200000):
        total += i
    events.append("worker finished")
worker = threading.Thread(target=work)
worker.start()
p = tarvix.TarvixDataProvider()
go.set()
result = outcome(lambda: {call})
events.append("call returned")
worker.join()
print(json.dumps([result, events]))
"""
