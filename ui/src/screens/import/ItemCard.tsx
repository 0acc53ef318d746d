// One scanned item under review, and the marks an item carries wherever it is listed: how it
// changed since the last scan, and a warning when the scanner was unsure of it.

import { useEffect, useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { AlertTriangle, ChevronDown, ChevronRight, Pencil } from "lucide-react";
import { mutations } from "./mutations";
import { failureText } from "../../client/logger";
import { Badge, Card, Input } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { CompactSelect } from "../../widgets/compactSelect";
import { showToast } from "../../widgets/toast";
import { categoryLabel, CHANGE_TYPE_BADGES } from "./importTexts";
import { scanContentPreview } from "../../shared/fieldReaders";

import type { IngestionItem } from "./records";

const SCOPE_LEVELS = ["project", "domain", "feature"];

export function ChangeBadge({ changeType: value }: { changeType: string }) {
  if (!value || value === "new") return null;
  const known = CHANGE_TYPE_BADGES[value];
  return <Badge variant={known?.variant ?? "outline"}>{known?.label ?? value}</Badge>;
}

export function LowConfidence({ confidence }: { confidence: number }) {
  if (confidence >= 0.7) return null;
  return <AlertTriangle aria-label="Low confidence" className="h-4 w-4 shrink-0 text-yellow-500" />;
}

export function ItemCard({ item, disabled, onStatus }: { item: IngestionItem; disabled: boolean; onStatus: (status: string) => void }) {
  const qc = useQueryClient();
  const setScope = useMutation(mutations(qc).setIngestionItemScope);
  const [editing, setEditing] = useState(false);
  const [level, setLevel] = useState(item.scope_level || "project");
  const [name, setName] = useState(item.scope_name);
  const [showContent, setShowContent] = useState(false);
  const preview = scanContentPreview(item.content);
  useEffect(() => {
    if (!editing) {
      setLevel(item.scope_level || "project");
      setName(item.scope_name);
    }
  }, [editing, item.scope_level, item.scope_name]);

  const save = async () => {
    setEditing(false);
    try {
      await setScope.mutateAsync({ id: item.id, scopeLevel: level, scopeName: name.trim() });
    } catch (failure) {
      showToast.error(failureText(failure, "Scope update failed"));
    }
  };

  return (
    <Card className="flex items-start gap-3 p-3 text-sm" data-testid="import-item">
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <div className="flex items-center gap-2">
          <Badge variant="secondary">{categoryLabel(item.category)}</Badge>
          <ChangeBadge changeType={item.change_type} />
          <LowConfidence confidence={item.confidence} />
        </div>
        <div className="truncate font-medium">{item.title}</div>
        <div className="truncate font-mono text-xs text-muted-foreground">{item.source_path}</div>
        {preview && (
          <button type="button" className="flex w-fit items-center gap-1 text-xs" aria-expanded={showContent} onClick={() => setShowContent(!showContent)}>
            {showContent ? <ChevronDown className="h-3 w-3" aria-hidden /> : <ChevronRight className="h-3 w-3" aria-hidden />}
            {showContent ? "Hide content" : "Show content"}
          </button>
        )}
        {showContent && preview && (
          <pre className="max-h-64 overflow-auto whitespace-pre-wrap break-words rounded bg-muted p-2 font-mono text-xs" aria-label={`Content of ${item.title}`}>
            {preview}
          </pre>
        )}
        {editing ? (
          <div className="flex flex-wrap items-center gap-2">
            <CompactSelect aria-label="Scope level" value={level} options={SCOPE_LEVELS.map((v) => ({ value: v, label: v }))} onChange={setLevel} />
            <Input className="h-8 w-48" aria-label="Scope name" placeholder="blank = project-wide" value={name} onChange={(e) => setName(e.target.value)} />
            <Button size="sm" onClick={() => void save()}>
              Save scope
            </Button>
            <Button size="sm" variant="outline" onClick={() => setEditing(false)}>
              Cancel
            </Button>
          </div>
        ) : (
          <div className="flex items-center gap-2 text-xs">
            <span className="text-muted-foreground">scope</span>
            <Badge variant="outline">{item.scope_level}</Badge>
            {item.scope_name && <Badge variant="outline">{item.scope_name}</Badge>}
            <Button variant="ghost" size="icon" className="h-6 w-6" aria-label="Edit scope" onClick={() => setEditing(true)}>
              <Pencil className="h-3 w-3" />
            </Button>
          </div>
        )}
      </div>
      <Button size="sm" variant="outline" disabled={disabled} onClick={() => onStatus("rejected")}>
        Reject
      </Button>
      <Button size="sm" disabled={disabled} onClick={() => onStatus("accepted")}>
        Accept
      </Button>
    </Card>
  );
}
