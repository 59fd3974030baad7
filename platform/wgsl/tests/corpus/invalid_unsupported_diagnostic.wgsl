// expect: parse diagnostic directives are not supported
diagnostic(off, derivative_uniformity);
