namespace vexil::platform {}
