// The engine shell: the window and its event loop, the render thread, pacing, threads.
namespace qm_engine {}
