/*
 * Builds the introspection XML of the daemon's object as plain text. object_introspection writes
 * the standard D-Bus interfaces from one literal, appends the daemon's own interface from
 * flash_interface_introspection, and closes the node. The names are literals, so a renamed method,
 * signal or argument has to be changed here as well.
 */
#include "dbus/introspection.hpp"

#include <string_view>
#include <utility>

namespace maelo {

std::string flash_interface_introspection(std::size_t level) {
  // Each pair holds the indentation relative to the interface element and the line's text.
  static constexpr std::pair<int, std::string_view> lines[] = {
      {0, R"(<interface name="ai.zorvik.flashworker.FlashInterface">)"},
      {2, R"(<method name="ExecuteCommand">)"},
      {4, R"(<arg name="command" type="s" direction="in"/>)"},
      {4, R"(<arg type="s" direction="out"/>)"},
      {2, R"(</method>)"},
      {2, R"(<signal name="Event">)"},
      {4, R"(<arg name="event_json" type="s"/>)"},
      {2, R"(</signal>)"},
      {0, R"(</interface>)"},
  };
  std::string out;
  for (auto [indent, text] : lines) {
    // The two indents add up: at level 2 the interface line gets 2 spaces, a method 4 and its
    // arguments 6.
    out.append(level + static_cast<std::size_t>(indent), ' ');
    out += text;
    out += '\n';
  }
  return out;
}

std::string object_introspection() {
  std::string out =
      R"(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Peer">
    <method name="Ping">
    </method>
    <method name="GetMachineId">
      <arg type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg type="v" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg type="a{sv}" direction="out"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface_name" type="s"/>
      <arg name="changed_properties" type="a{sv}"/>
      <arg name="invalidated_properties" type="as"/>
    </signal>
  </interface>
)";
  // Level 2 lines the daemon's interface up with the literal's interfaces. Both texts end in a
  // newline, so the closing tag starts its own line.
  out += flash_interface_introspection(2);
  out += "</node>\n";
  return out;
}

}  // namespace maelo
