# The binding cases run in a process of their own, with a scripted engine loaded before the
# module (see test_binding_layer.py); they are not collected here.
collect_ignore = ["binding_cases"]
