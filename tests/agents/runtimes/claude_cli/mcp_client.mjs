// Lists and calls the tools of an MCP server over HTTP with the official client library, as the
// agent tools do. Usage: node mcp_client.mjs <configuration JSON> <tool> <arguments JSON>.
// Prints {"tools": [...], "call": {...}} or {"error": "..."}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [configuration, tool, args] = process.argv.slice(2);
const server = JSON.parse(configuration).mcpServers.trevix;
const client = new Client({ name: "conformance", version: "1.0.0" });
try {
  const transport = new StreamableHTTPClientTransport(new URL(server.url), {
    requestInit: { headers: server.headers },
  });
  await client.connect(transport);
  const tools = await client.listTools();
  await client.ping();
  const call = await client.callTool({ name: tool, arguments: JSON.parse(args) });
  console.log(JSON.stringify({ tools: tools.tools, call }));
  await client.close();
} catch (error) {
  console.log(JSON.stringify({ error: String(error) }));
}
