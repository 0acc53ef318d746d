// The page's lint rules: ESLint's recommended set, typescript-eslint's, the React hooks rules
// and the JSX accessibility rules, over the page's sources. `npm run lint` allows no warning.
// Above the client layer (screens, stores, widgets, shell) the API's records are typed: untyped
// JSON objects, unknown-valued index signatures and double casts through unknown are refused
// there, so an answer is read once, by its reader: in src/client/records.ts for the records
// several features share, else in the records.ts beside the feature's screen. The guided flow
// may not import the untyped JSON object type or its guard either, outside its own readers. A screen imports no other
// screen's files: what two screens share lives below them, in src/widgets/ or src/client/.
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import jsxA11y from "eslint-plugin-jsx-a11y";

// From a file of src/screens/<feature>/, "../<other>/..." reaches another screen, and any path
// through a "screens" folder names one.
const crossScreenImport = {
  regex: "^\\.\\./[^.]|(^|/)screens/",
  message: "A screen imports no other screen: move the shared piece to src/widgets/ (interface) or src/client/ (calls, records).",
};

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", "test-results/**", "build/**"] },
  {
    files: ["src/**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended, jsxA11y.flatConfigs.recommended],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "warn",
    },
  },
  {
    files: ["src/screens/**/*.{ts,tsx}", "src/stores/**/*.{ts,tsx}", "src/widgets/**/*.{ts,tsx}", "src/shell/**/*.{ts,tsx}"],
    rules: {
      "no-restricted-syntax": [
        "error",
        {
          selector: "TSTypeReference[typeName.name='Record'] > TSTypeParameterInstantiation > TSUnknownKeyword",
          message: "Take a typed record (src/client/records.ts or the feature's records.ts) instead of an untyped JSON object.",
        },
        {
          selector: "TSIndexSignature > TSTypeAnnotation > TSUnknownKeyword",
          message: "Take a typed record (src/client/records.ts or the feature's records.ts) instead of an object of unknown members.",
        },
        {
          selector: "TSAsExpression > TSAsExpression[typeAnnotation.type='TSUnknownKeyword']",
          message: "A cast through unknown hides a record's real type; read the value with its reader instead.",
        },
      ],
    },
  },
  {
    files: ["src/screens/**/*.{ts,tsx}"],
    rules: { "no-restricted-imports": ["error", { patterns: [crossScreenImport] }] },
  },
  {
    // The guided flow takes the model's answers as the typed records their reader makes; an
    // object of unknown members (read member by member) may not come back there. Only the
    // codebase scan preview walks arbitrary JSON, the scanner's own; the flow's readers make the
    // typed records.
    files: ["src/screens/novicoder/**/*.{ts,tsx}"],
    ignores: ["src/screens/novicoder/scanPreview.ts", "src/screens/novicoder/records.ts"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            crossScreenImport,
            {
              group: ["**/client/records"],
              importNames: ["JsonObject", "isJsonObject"],
              message: "Read the model's answer with its reader in src/screens/novicoder/records.ts and take the typed record.",
            },
          ],
        },
      ],
    },
  },
);
