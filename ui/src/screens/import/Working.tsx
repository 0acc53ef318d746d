// What the wizard shows while the server works on a step (scanning, analysing, applying).

import { Loader2 } from "lucide-react";

export function Working({ text }: { text: string }) {
  return (
    <p className="flex items-center gap-2 text-sm">
      <Loader2 className="h-4 w-4 animate-spin" /> {text}
    </p>
  );
}
