// Drives the bridge with the MCP SDK's client over Streamable HTTP and prints one JSON object:
//   node client.mjs <url> <token> <step>...
// Steps: "list" (the tool names), "call:<tool>:<arguments JSON>" (the tool result).
// A failure prints {"error": message, "status": HTTP status when known}.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, ...steps] = process.argv.slice(2);
const out = { steps: [] };
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: 'kova-tests', version: '1.0.0' });
try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.instructions = client.getInstructions();
  for (const step of steps) {
    if (step === 'list') {
      const listed = await client.listTools();
      out.steps.push({ tools: listed.tools.map((t) => t.name) });
    } else if (step.startsWith('call:')) {
      const rest = step.slice(5);
      const colon = rest.indexOf(':');
      const name = rest.slice(0, colon);
      const args = JSON.parse(rest.slice(colon + 1));
      const result = await client.callTool({ name, arguments: args });
      out.steps.push({ isError: result.isError === true, text: result.content[0].text });
    }
  }
  await client.close();
} catch (e) {
  out.error = String(e && e.message ? e.message : e);
  if (e && typeof e.code === 'number') out.status = e.code;
}
process.stdout.write(JSON.stringify(out));
process.exit(0);
