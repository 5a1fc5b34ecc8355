# The agent-output parser on its own, with nothing but Qt Core: the agent library links it, and
# so does the fuzz target (fuzz/CMakeLists.txt), which builds it with its own instrumentation.
add_library(keyhaven_agentoutput STATIC
  ${CMAKE_CURRENT_LIST_DIR}/AgentOutput.cpp ${CMAKE_CURRENT_LIST_DIR}/AgentOutput.h)
# Reached as "agent/AgentOutput.h" through an include root that holds nothing else.
set(keyhaven_agentoutput_root ${CMAKE_BINARY_DIR}/include/agentoutput)
file(MAKE_DIRECTORY ${keyhaven_agentoutput_root})
file(CREATE_LINK ${CMAKE_CURRENT_LIST_DIR} ${keyhaven_agentoutput_root}/agent SYMBOLIC)
target_include_directories(keyhaven_agentoutput PUBLIC ${keyhaven_agentoutput_root})
target_link_libraries(keyhaven_agentoutput PUBLIC Qt6::Core)
