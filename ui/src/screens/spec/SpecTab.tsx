// The Spec tab: the project's description (rich text), goal statement, tech stack, constraints
// and non-goals, saved together by the Save button or Ctrl+S. The form is filled once per
// project from the first copy of the record at hand; background refetches never refill it.
// Nothing can be saved before the form is filled, and a record that failed to load offers a
// retry instead of a form, so a save never writes an empty form over stored fields.

import { useCallback, useEffect, useRef, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { EditorContent, useEditor } from "@tiptap/react";
import StarterKit from "@tiptap/starter-kit";
import { Placeholder } from "@tiptap/extensions";
import { Save } from "lucide-react";
import { queries } from "../../client/queries";
import { mutations } from "./mutations";
import { getProject } from "../../client/endpoints";
import { failureText, logger } from "../../client/logger";
import { EDITOR_ATTRIBUTE } from "../../shell/catalogue";
import { Button } from "../../widgets/button";
import { Card, CardContent, CardHeader, CardTitle, Skeleton, Textarea } from "../../widgets/basics";
import { QueryErrorState } from "../../widgets/states";
import { showToast } from "../../widgets/toast";
import { mergeRuleItems, parseRuleItems, type RuleItem } from "../../shared/fieldReaders";
import { EnforcedRules, StringListEditor, TechStackEditor } from "./ListEditors";
import { readTechStack, specSaveBody, specTexts, stringTexts, type SpecTexts, type TechEntry } from "./specForm";
import { useSaveShortcut } from "./useSaveShortcut";
import "./spec.css";

export const DESCRIPTION_HINT = "Enter project description...";

function editorHtml(editor: ReturnType<typeof useEditor>): string {
  if (!editor) return "";
  return editor.isEmpty ? "" : editor.getHTML();
}

export function SpecTab({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const project = useQuery(queries.project(projectId));
  const save = useMutation(mutations(qc).updateProject);

  const [goal, setGoal] = useState("");
  const [techStack, setTechStack] = useState<TechEntry[]>([]);
  const [constraints, setConstraints] = useState<RuleItem[]>([]);
  const [nonGoals, setNonGoals] = useState<RuleItem[]>([]);
  const filledFor = useRef<string | null>(null);
  const baseline = useRef<SpecTexts | null>(null);
  const [filled, setFilled] = useState(false);
  const [saving, setSaving] = useState(false);

  const editor = useEditor({
    extensions: [StarterKit, Placeholder.configure({ placeholder: DESCRIPTION_HINT })],
    content: "",
    immediatelyRender: true,
    // The editable area is named for assistive technology as the field it is.
    editorProps: { attributes: { "aria-label": "Description", "aria-multiline": "true" } },
  });

  const record = project.data;
  useEffect(() => {
    if (!record || !editor || filledFor.current === projectId) return;
    editor.commands.setContent(record.description, { emitUpdate: false });
    const form = {
      description: editorHtml(editor),
      goal: record.goal_statement,
      techStack: readTechStack(record.tech_stack),
      constraints: parseRuleItems(record.constraints),
      nonGoals: parseRuleItems(record.non_goals),
    };
    setGoal(form.goal);
    setTechStack(form.techStack);
    setConstraints(form.constraints);
    setNonGoals(form.nonGoals);
    baseline.current = specTexts(form);
    filledFor.current = projectId;
    setFilled(true);
  }, [record, editor, projectId]);

  const form = () => ({ description: editorHtml(editor), goal, techStack, constraints, nonGoals });

  const doSave = useCallback(async () => {
    if (!filled || !baseline.current) return;
    const current = form();
    setSaving(true);
    try {
      const listsChanged =
        specTexts(current).constraints !== baseline.current.constraints || specTexts(current).non_goals !== baseline.current.non_goals;
      // The record as it stands now, so enforced entries added since the form was filled survive.
      const fresh = listsChanged ? await getProject(projectId) : null;
      const planned = specSaveBody(baseline.current, current, fresh);
      if (Object.keys(planned.body).length > 0) await save.mutateAsync({ id: projectId, body: planned.body });
      setConstraints(planned.constraints);
      setNonGoals(planned.nonGoals);
      baseline.current = specTexts({ ...current, constraints: planned.constraints, nonGoals: planned.nonGoals });
      showToast.success("Spec saved");
    } catch (failure) {
      logger.error("ui::spec", "spec save failed", { project_id: projectId, error: failureText(failure) });
      showToast.error(`Save failed: ${failureText(failure)}`);
    } finally {
      setSaving(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [filled, editor, goal, techStack, constraints, nonGoals, projectId]);

  useSaveShortcut(() => void doSave());

  if (project.isError && !filled) {
    return (
      <div className="p-6">
        <QueryErrorState message="Couldn't load the project specification." onRetry={() => void project.refetch()} />
      </div>
    );
  }

  const enforced = constraints.flatMap((item) => (item.kind === "object" ? [item.display] : []));
  return (
    <div className="flex flex-col gap-4 p-6">
      <div className="flex items-center justify-between">
        <h2 className="text-xl font-semibold">Project Specification</h2>
        <Button onClick={() => void doSave()} disabled={saving || !filled}>
          <Save className="h-4 w-4" /> {saving ? "Saving..." : "Save"}
        </Button>
      </div>
      {!filled && (
        <div className="flex flex-col gap-4" data-testid="spec-loading">
          <Skeleton className="h-48 w-full" />
          <Skeleton className="h-32 w-full" />
        </div>
      )}
      <div className={filled ? "flex flex-col gap-4" : "hidden"}>
        <Card>
          <CardHeader>
            <CardTitle>Description</CardTitle>
          </CardHeader>
          <CardContent>
            <div {...{ [EDITOR_ATTRIBUTE]: "" }} className="spec-description max-h-[50vh] min-h-[200px] overflow-auto rounded-md border p-3 text-sm" data-testid="spec-description">
              <EditorContent editor={editor} />
            </div>
          </CardContent>
        </Card>
        <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
          <Card>
            <CardHeader>
              <CardTitle>Tech Stack</CardTitle>
            </CardHeader>
            <CardContent>
              <TechStackEditor entries={techStack} onChange={setTechStack} />
            </CardContent>
          </Card>
          <Card>
            <CardHeader>
              <CardTitle>Goal Statement</CardTitle>
            </CardHeader>
            <CardContent>
              <Textarea
                aria-label="Goal Statement"
                className="min-h-[200px] resize-none"
                placeholder="One-sentence goal for this project…"
                value={goal}
                onChange={(event) => setGoal(event.target.value)}
              />
            </CardContent>
          </Card>
          <Card>
            <CardHeader>
              <CardTitle>Constraints</CardTitle>
            </CardHeader>
            <CardContent>
              <StringListEditor
                items={stringTexts(constraints)}
                onChange={(texts) => setConstraints((items) => mergeRuleItems(items, texts))}
                placeholder="Add a constraint…"
                emptyText="No constraints yet."
                sheetTitle="Constraints"
              />
              <EnforcedRules displays={enforced} />
            </CardContent>
          </Card>
          <Card>
            <CardHeader>
              <CardTitle>Non-Goals</CardTitle>
            </CardHeader>
            <CardContent>
              <StringListEditor
                items={stringTexts(nonGoals)}
                onChange={(texts) => setNonGoals((items) => mergeRuleItems(items, texts))}
                placeholder="Add a non-goal…"
                emptyText="No non-goals yet."
                sheetTitle="Non-Goals"
              />
            </CardContent>
          </Card>
        </div>
      </div>
    </div>
  );
}
