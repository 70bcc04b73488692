#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "capabilities/skills.hpp"
#include "skills_world.hpp"

namespace pelko::skills {
namespace {

namespace fs = std::filesystem;

// The descriptions the engines match against, word for word.
const std::map<std::string, std::string>& expected_descriptions() {
    static const std::map<std::string, std::string> descriptions = {
        {"new-artifact",
         "Build or update a durable app — a live dashboard, tracker, or command-center written in "
         "openui-lang that "
         "renders with no model in the loop. Use when the user asks for a dashboard, tracker, or app for a "
         "project, "
         "or wants their personal Desk set up or changed. Not for one-off questions — answer those in text."},
        {"onboarding-launch",
         "Known-good scaffold templates for the first-project launch — pick the template closest to the "
         "user's "
         "challenge (launch/hiring/sales/content/ops/generic) and DRESS it with their specifics. Use during "
         "the live "
         "onboarding launch, right after the user answers the opening challenge question, before you build "
         "the "
         "Overview, artifact, tracking collection and first tasks."},
        {"publish-template",
         "Package the current project as a marketplace project template and publish it to the catalog. Use "
         "when the "
         "user asks to publish, export, or turn this project into a template. Publishing requires platform "
         "admin; "
         "regular accounts can still export to inspect the package."},
        {"skillify",
         "Transforma um trabalho que você acabou de fazer com sucesso nesta sessão numa skill permanente e "
         "file-canonical da Tavlin (gravada em .agents/skills/). Use SEMPRE que o usuário disser "
         "\"skillify\", "
         "\"transforma isso numa skill\", \"vira uma skill\", \"salva isso como skill\", \"faz assim toda "
         "vez\", "
         "\"da pra virar skill?\", ou pedir para tornar um fluxo/rotina/processo repetível e permanente. "
         "Monta a "
         "skill em staging, valida, mostra pra aprovação e só então grava em disco. Nunca grava skill "
         "quebrada."},
        {"new-collection",
         "Cria uma coleção Tavlin nova (dados estruturados) — _collection.yaml + records/ + ao menos uma "
         "view — com "
         "schema, ULIDs e formatos corretos. Use quando o usuário disser \"cria uma coleção\", \"nova "
         "collection\", "
         "\"preciso de uma tabela/base pra X\", \"monta um tracker/board de X\", \"quero rastrear X\", \"new "
         "collection\", ou pedir uma estrutura de dados repetível. Coloca em Agent Assets/, respeita o "
         "vocabulário "
         "fechado de tipos de campo e evita os gotchas (id==filename, chaves reservadas, options de select, "
         "formato "
         "de data)."},
        {"digest",
         "Resume o estado de um alvo (coleção, projeto, canal ou conjunto de páginas) num período e entrega "
         "onde o "
         "usuário pedir (página, canal ou email). Genérica — funciona em qualquer projeto. Use quando o "
         "usuário "
         "disser \"resume o estado\", \"faz um digest/ resumo\", \"o que rolou essa semana\", \"status "
         "update\", "
         "\"me atualiza sobre X\", \"weekly digest\", \"recap\". É incremental: foca no que MUDOU desde o "
         "último "
         "digest."},
        {"task",
         "Cria e gerencia tasks da Tavlin — um prompt que o agente roda quando um trigger dispara: agendado "
         "(cron), "
         "evento de app (Composio, ex. novo email), webhook (URL) ou manual. Use quando o usuário disser "
         "\"cria uma "
         "task\", \"agenda X\", \"toda segunda faz Y\", \"quando chegar email de Z faz W\", \"roda isso todo "
         "dia\", "
         "\"me lembra de\", \"automatiza X quando Y\", \"schedule a task\". Escolhe o trigger certo, escreve "
         "um "
         "prompt auto-contido, define timezone e postura de aprovação."},
        {"catchup",
         "Põe o agente up-to-date: analisa a conversa atual + os arquivos novos/alterados do workspace e "
         "destila o "
         "que é durável em memory/, AGENTS.md e o heartbeat. Use quando o usuário disser \"catchup\", \"se "
         "atualiza\", \"fica up to date\", \"aprende o que a gente fez\", \"atualiza sua memória\", \"revisa "
         "e guarda "
         "o que importa\", \"get up to speed\". Não inventa: grava só o que é durável e reutilizável, "
         "deduplica "
         "contra o que já existe."},
        {"pdf",
         "Gera um PDF polido a partir de uma página ou coleção da Tavlin — um documento de verdade, "
         "renderizando o "
         "CONTEÚDO, não um screenshot da tela. Use quando o usuário disser \"exporta em PDF\", \"gera um PDF "
         "disso\", \"vira PDF\", \"manda como PDF\", \"PDF pra compartilhar\", \"export to pdf\". Monta com "
         "reportlab, renderiza o resultado em PNG e inspeciona visualmente antes de entregar — só entrega "
         "com zero "
         "defeito visual."},
        {"docx",
         "Gera um documento Word (.docx) a partir de uma página ou coleção da Tavlin, renderizando o "
         "CONTEÚDO num "
         "arquivo editável. Use quando o usuário disser \"exporta em word\", \"gera um docx\", \"vira "
         "documento "
         "Word\", \"manda em .docx\", \"export to word/docx\", ou pedir um Word pra compartilhar/editar. "
         "Monta com a "
         "lib docx-js, valida e — opcionalmente — pré-visualiza via LibreOffice antes de entregar."},
        {"pptx",
         "Gera uma apresentação (.pptx) a partir de uma página ou coleção da Tavlin, montando slides a "
         "partir do "
         "CONTEÚDO. Use quando o usuário disser \"gera slides\", \"vira um deck\", \"monta uma "
         "apresentação\", \"faz "
         "um powerpoint/pptx disso\", \"export to slides/pptx\". Constrói com python-pptx, converte pra "
         "imagem e "
         "inspeciona cada slide antes de entregar — parte do princípio de que o 1º render tem defeito."},
        {"xlsx",
         "Gera uma planilha (.xlsx) a partir de uma coleção da Tavlin (ou de uma tabela numa página), com os "
         "tipos, "
         "formatos e FÓRMULAS certos. Use quando o usuário disser \"exporta pra excel\", \"gera uma "
         "planilha\", "
         "\"vira xlsx\", \"manda em excel/planilha\", \"export to spreadsheet/xlsx\". Constrói com openpyxl, "
         "recalcula as fórmulas e varre erros antes de entregar — exige zero erro de fórmula."},
    };
    return descriptions;
}

const std::map<std::string, std::vector<std::string>>& expected_files() {
    static const std::map<std::string, std::vector<std::string>> files = {
        {"new-artifact", {"SKILL.md"}},
        {"onboarding-launch", {"SKILL.md"}},
        {"publish-template", {"SKILL.md"}},
        {"skillify",
         {"SKILL.md", "references/authoring-guide.md", "references/checklist.md",
          "references/skill-template.md"}},
        {"new-collection", {"SKILL.md", "references/field-types.md"}},
        {"digest", {"SKILL.md", "references/template.md"}},
        {"task", {"SKILL.md", "references/triggers.md"}},
        {"catchup", {"SKILL.md", "references/what-goes-where.md"}},
        {"pdf", {"SKILL.md", "references/reportlab-recipe.md"}},
        {"docx", {"SKILL.md", "references/docx-recipe.md"}},
        {"pptx", {"SKILL.md", "references/pptx-recipe.md"}},
        {"xlsx", {"SKILL.md", "references/openpyxl-recipe.md"}},
    };
    return files;
}

class BuiltinSkills : public test::SkillsWorld {
protected:
    fs::path folder = base / "builtin";

    std::map<std::string, fs::file_time_type> mtimes() {
        std::map<std::string, fs::file_time_type> times;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file())
                times[fs::relative(entry.path(), folder).string()] = entry.last_write_time();
        return times;
    }
};

TEST_F(BuiltinSkills, EveryBuiltinSkillReadsWithItsNameAndDescription) {
    ASSERT_EQ(builtin_skill_dirs_in(folder), std::vector<fs::path>{folder});
    const std::vector<SkillView> listed = read_skills_in(folder);
    ASSERT_EQ(listed.size(), 12u);
    for (const SkillView& view : listed) {
        EXPECT_FALSE(view.invalid) << view.dir;
        EXPECT_EQ(view.name, view.dir);
        ASSERT_TRUE(expected_descriptions().contains(view.dir)) << view.dir;
        EXPECT_EQ(view.description, expected_descriptions().at(view.dir)) << view.dir;
    }
    for (const auto& [name, files] : expected_files()) {
        std::vector<std::string> present;
        for (const auto& entry : fs::recursive_directory_iterator(folder / name))
            if (entry.is_regular_file())
                present.push_back(fs::relative(entry.path(), folder / name).string());
        std::sort(present.begin(), present.end());
        EXPECT_EQ(present, files) << name;
    }
    EXPECT_EQ(builtin_skill_names(), (std::vector<std::string>{"skillify", "new-collection", "digest", "task",
                                                               "catchup", "pdf", "docx", "pptx", "xlsx"}));
}

TEST_F(BuiltinSkills, RefreshingRewritesOnlyWhatDiffers) {
    ASSERT_EQ(builtin_skill_dirs_in(folder).size(), 1u);
    const auto first = mtimes();
    ASSERT_EQ(builtin_skill_dirs_in(folder).size(), 1u);
    EXPECT_EQ(mtimes(), first);

    // An added file alone keeps the tree; a deleted reference rewrites it whole.
    write(folder / "digest" / "notes.md", "mine");
    ASSERT_EQ(builtin_skill_dirs_in(folder).size(), 1u);
    EXPECT_TRUE(fs::exists(folder / "digest" / "notes.md"));
    fs::remove(folder / "digest" / "references" / "template.md");
    ASSERT_EQ(builtin_skill_dirs_in(folder).size(), 1u);
    EXPECT_TRUE(fs::exists(folder / "digest" / "references" / "template.md"));
    EXPECT_FALSE(fs::exists(folder / "digest" / "notes.md"));

    // An edited single text is put back; a folder of an earlier version goes.
    write(folder / "new-artifact" / "SKILL.md", "edited");
    write(folder / "new-artifact" / "extra.md", "kept");
    skill(folder / "old-skill", "old-skill");
    write(folder / "stray.txt", "plain files stay");
    ASSERT_EQ(builtin_skill_dirs_in(folder).size(), 1u);
    EXPECT_NE(read(folder / "new-artifact" / "SKILL.md"), "edited");
    EXPECT_TRUE(fs::exists(folder / "new-artifact" / "extra.md"));
    EXPECT_FALSE(fs::exists(folder / "old-skill"));
    EXPECT_TRUE(fs::exists(folder / "stray.txt"));
    const auto after = mtimes();
    EXPECT_EQ(after.at("skillify/SKILL.md"), first.at("skillify/SKILL.md"));
}

TEST_F(BuiltinSkills, AnUnwritableFolderOffersNone) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0500);
    EXPECT_TRUE(builtin_skill_dirs_in(folder).empty());
    ::chmod(folder.c_str(), 0700);
}

TEST_F(BuiltinSkills, TheDefaultFolderIsInThePrivateFolder) {
    const std::vector<fs::path> dirs = builtin_skill_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(dirs.front(), runtime / "ai.pelko.desktop" / "pelko-agent-scratch" / "builtin-skills");
    struct stat info {};
    ASSERT_EQ(::stat((runtime / "ai.pelko.desktop").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace pelko::skills
