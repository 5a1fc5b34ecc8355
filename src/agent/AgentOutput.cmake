# The agent-output parser on its own, with nothing but Qt Core: the agent library links it, and
# so does the fuzz target (fuzz/CMakeLists.txt), which builds it with its own instrumentation.
add_library(keyhaven_agentoutput STATIC
  ${CMAKE_CURRENT_LIST_DIR}/AgentOutput.cpp ${CMAKE_CURRENT_LIST_DIR}/AgentOutput.h)
target_include_directories(keyhaven_agentoutput PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(keyhaven_agentoutput PUBLIC Qt6::Core)
