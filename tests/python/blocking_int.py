"""An integer whose conversion waits until the test lets it go, for the tests that hold a call
inside its borrow (test_dispatch.py, and binding_cases/ against the scripted engine)."""
import threading


class BlockingInt:
    """An integer object whose conversion blocks until released: holds a call inside its borrow.
    (An int subclass would not do: the interpreter converts those without calling __index__.)"""

    def __init__(self, value):
        self.value = value
        self.entered = threading.Event()
        self.release = threading.Event()

    def __index__(self):
        self.entered.set()
        assert self.release.wait(10)
        return self.value
